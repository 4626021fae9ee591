#include "tcp_handler.hpp"

#include "relay.hpp"

#include <utility>
#include <vector>

namespace launcher {
namespace {

// A decoder text quotes the offending token; a token can be megabytes long, and the text goes
// into a log line and an error reply.
constexpr std::size_t kMaxDecoderText = 200;

std::string shortened(std::string text) {
    if (text.size() <= kMaxDecoderText) return text;
    text.resize(kMaxDecoderText);
    text += "...";
    return text;
}

// The decoder rejects a syntactically valid number that does not fit a double; such a member
// is kept as its raw text rather than losing the whole line.
bool isNumberOverflow(const Error& e) { return e.text.rfind("number overflow", 0) == 0; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct RawMember {
    std::string name;
    std::string_view value;  // the member's raw JSON text
};

// Splits a JSON object into its members without decoding the values. Only used after the
// decoder refused a number: the keys and the values are decoded afterwards, so this checks
// only the structure between them. Returns false when the structure is not an object.
bool splitObject(std::string_view s, std::vector<RawMember>& out) {
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < s.size() && isSpace(s[i])) ++i;
    };
    // Index just past the string that starts at `at` (a '"'), or npos.
    auto stringEnd = [&](std::size_t at) -> std::size_t {
        for (std::size_t j = at + 1; j < s.size(); ++j) {
            if (s[j] == '\\') {
                ++j;
            } else if (s[j] == '"') {
                return j + 1;
            }
        }
        return std::string_view::npos;
    };
    skipSpace();
    if (i >= s.size() || s[i] != '{') return false;
    ++i;
    skipSpace();
    if (i < s.size() && s[i] == '}') {
        ++i;
        skipSpace();
        return i == s.size();
    }
    while (true) {
        skipSpace();
        if (i >= s.size() || s[i] != '"') return false;
        std::size_t keyEnd = stringEnd(i);
        if (keyEnd == std::string_view::npos) return false;
        auto key = ParseJSON(s.substr(i, keyEnd - i));
        if (!key || !key->is_string()) return false;
        i = keyEnd;
        skipSpace();
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        skipSpace();
        std::size_t start = i;
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                std::size_t e = stringEnd(i);
                if (e == std::string_view::npos) return false;
                i = e;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++i;
        }
        if (i >= s.size()) return false;
        std::size_t end = i;
        while (end > start && isSpace(s[end - 1])) --end;
        out.push_back({key->get<std::string>(), s.substr(start, end - start)});
        if (s[i] == ',') {
            ++i;
            continue;
        }
        if (s[i] != '}') return false;
        ++i;
        skipSpace();
        return i == s.size();
    }
}

Result<ParsedCommand> commandFromObject(json object) {
    auto it = object.find("cmd");
    if (it == object.end()) return MakeError("missing 'cmd' field");
    ParsedCommand out;
    if (it->is_string()) {
        out.cmd = it->get<std::string>();
    } else if (!it->is_null()) {
        return MakeError(fmt::format("cmd field: cannot decode {} as a string", it->type_name()));
    }
    object.erase(it);
    NumbersToDoubles(object);
    out.data = std::move(object);
    return out;
}

// The line is valid JSON apart from numbers out of a double's range: decode member by member.
Result<ParsedCommand> commandFromMembers(std::string_view raw, const Error& lineError) {
    std::vector<RawMember> members;
    if (!splitObject(raw, members)) return MakeError("json parse: " + shortened(lineError.text));
    json object = json::object();
    bool cmdOverflows = false;
    for (const auto& m : members) {
        auto value = ParseJSON(m.value);
        if (value) {
            object[m.name] = std::move(*value);
        } else if (isNumberOverflow(value.error())) {
            object[m.name] = std::string(m.value);
        } else {
            return MakeError("json parse: " + shortened(lineError.text));
        }
        if (m.name == "cmd") cmdOverflows = !value;  // a later duplicate replaces an earlier one
    }
    if (cmdOverflows) return MakeError("cmd field: cannot decode number as a string");
    return commandFromObject(std::move(object));
}

}  // namespace

Result<ParsedCommand> parseCommand(std::string_view raw) {
    auto parsed = ParseJSON(raw);
    if (!parsed) {
        if (isNumberOverflow(parsed.error())) return commandFromMembers(raw, parsed.error());
        return MakeError("json parse: " + shortened(parsed.error().text));
    }
    if (!parsed->is_object())
        return MakeError(fmt::format("json parse: cannot decode {} as an object", parsed->type_name()));
    return commandFromObject(std::move(*parsed));
}

std::string_view trimLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

void DefaultTCPHandler::Handle(const std::string& cmd, const json& data, const std::string& source,
                               const std::string& connID) {
    // No hub: the command reaches nobody.
    if (relay_ == nullptr) return;
    if (source == "ds")
        relay_->ForwardFromDS(cmd, data);
    else if (source == "game")
        relay_->ForwardFromGame(connID, cmd, data);
    // Any other source: nothing.
}

}  // namespace launcher
