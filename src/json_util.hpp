// The one place that reads and writes JSON text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common.hpp"

namespace launcher {

using json = nlohmann::json;

// Compact JSON with keys in ascending byte order, <, > and & as \u003c, \u003e, \u0026, invalid
// UTF-8 replaced, and integral doubles below 2^63 in magnitude written as integers (1, not 1.0).
std::string DumpJSON(const json& value);
// The same rules, laid out with an indent of `indent` spaces per level (launcher.json).
std::string DumpJSONIndented(const nlohmann::ordered_json& value, int indent);

// Parses one JSON document. The error text is the decoder's own description.
Result<json> ParseJSON(std::string_view text);

// Parses the first JSON value of `text` and ignores whatever follows it (request bodies).
Result<json> ParseFirstJSON(std::string_view text);

// Turns every number into a double, the way values decoded from peers are kept.
void NumbersToDoubles(json& value);

// The member `key` if it holds a string, else the empty string.
std::string StringMember(const json& object, std::string_view key);

}  // namespace launcher
