/*
 * Writes JSON text in one house style and reads it back with the library's own error text.
 * DumpJSON first scans for integral doubles and copies the value only when one must become an
 * integer, then escapes <, > and & in the finished text. Parsing turns the library's exceptions
 * into Error results with the bracketed tag removed.
 */
#include "json_util.hpp"

#include <cmath>
#include <sstream>

namespace launcher {
namespace {

// This is 2^63; only doubles strictly below it in magnitude fit in std::int64_t, so the cast in
// rewriteIntegralDoubles stays in range.
constexpr double kTwoPow63 = 9223372036854775808.0;

// True when `v` holds a double that should be written as an integer.
bool integralDouble(const json& v) {
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < kTwoPow63;
}

// A read-only scan, so DumpJSON copies the tree only when something needs rewriting.
bool needsRewrite(const json& v) {
    if (integralDouble(v)) return true;
    if (v.is_object() || v.is_array()) {
        for (const auto& e : v)
            if (needsRewrite(e)) return true;
    }
    return false;
}

void rewriteIntegralDoubles(json& v) {
    if (integralDouble(v)) {
        // For example, 3.0 becomes the integer 3 and is written as 3 rather than 3.0.
        v = static_cast<std::int64_t>(v.get<double>());
    } else if (v.is_object() || v.is_array()) {
        for (auto& e : v) rewriteIntegralDoubles(e);
    }
}

// <, > and & appear in JSON text only inside strings, so a plain pass over the output is exact.
std::string escapeHTMLChars(std::string s) {
    // Each escaped byte grows from one character to six, so it adds 5; "a<b" needs 3 + 5 = 8
    // bytes.
    std::size_t extra = 0;
    for (char c : s)
        if (c == '<' || c == '>' || c == '&') extra += 5;
    if (extra == 0) return s;
    std::string out;
    out.reserve(s.size() + extra);
    for (char c : s) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string DumpJSON(const json& value) {
    if (!needsRewrite(value))
        return escapeHTMLChars(value.dump(-1, ' ', false, json::error_handler_t::replace));
    json copy = value;
    rewriteIntegralDoubles(copy);
    return escapeHTMLChars(copy.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string DumpJSONIndented(const nlohmann::ordered_json& value, int indent) {
    return escapeHTMLChars(value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Drops the library's "[json.exception.parse_error.101] " tag; keeps its description.
static Error parseError(const json::exception& e) {
    std::string what = e.what();
    // For "[json.exception.parse_error.101] parse error ...", everything up to and including "] "
    // is erased; text without that shape is kept whole.
    if (!what.empty() && what.front() == '[') {
        std::size_t close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return MakeError(std::move(what));
}

Result<json> ParseJSON(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return parseError(e);
    }
}

Result<json> ParseFirstJSON(std::string_view text) {
    try {
        // The stream reader stops after the first value instead of demanding the end of input.
        std::istringstream in{std::string(text)};
        json value;
        in >> value;
        return value;
    } catch (const json::exception& e) {
        return parseError(e);
    }
}

void NumbersToDoubles(json& value) {
    if (value.is_number_integer()) {
        // Unsigned is tested first because an unsigned value above INT64_MAX would not fit
        // get<std::int64_t>().
        value = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                           : static_cast<double>(value.get<std::int64_t>());
    } else if (value.is_object() || value.is_array()) {
        for (auto& e : value) NumbersToDoubles(e);
    }
}

std::string StringMember(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace launcher
