// The command line parser and the default handler.
#include "tcp_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// One row of the parseCommand table. An empty `error` means the row expects success with `cmd` and
// `data`. Otherwise the row expects a failure whose text equals `error`, or only starts with it
// when `prefixOnly` is set.
struct ParseCase {
    const char* name;
    std::string line;
    // Expected on success:
    std::string cmd;
    // Holds every member except cmd. Numbers are expected as doubles, so an input of 2 is written
    // here as 2.0.
    json data;
    // Expected on failure: the error text, or its beginning when `prefixOnly`.
    std::string error = {};
    bool prefixOnly = false;
};

// SCOPED_TRACE attaches each row's name to any failure inside the loop, so a failing expectation
// tells which case broke.
TEST(ParseCommand, Table) {
    const std::vector<ParseCase> cases = {
        {"plain command", R"({"cmd":"start"})", "start", json::object()},
        {"data members, numbers as doubles", R"({"cmd":"x","n":2,"s":"t","a":[1,{"b":3}],"o":null,"t":true})",
         "x", json::parse(R"({"n":2.0,"s":"t","a":[1.0,{"b":3.0}],"o":null,"t":true})")},
        {"null cmd is the empty command", R"({"cmd":null,"n":1})", "", json::parse(R"({"n":1.0})")},
        {"large integer becomes the nearest double", R"({"cmd":"x","big":9007199254740993})", "x",
         json{{"big", 9007199254740992.0}}},
        {"integer beyond 64 bits", R"({"cmd":"x","big":18446744073709551617})", "x",
         json{{"big", 18446744073709551616.0}}},
        {"number beyond a double stays raw text", R"({"cmd":"x", "huge" : 1e400 ,"n":1})", "x",
         json::parse(R"({"huge":"1e400","n":1.0})")},
        {"nested number beyond a double", R"({"cmd":"x","o":{"a":[-1e999]}})", "x",
         json::parse(R"({"o":"{\"a\":[-1e999]}"})")},
        {"cmd member name is exact", R"({"Cmd":"x"})", "", {}, "missing 'cmd' field"},
        {"empty object", "{}", "", {}, "missing 'cmd' field"},
        {"cmd number", R"({"cmd":5})", "", {}, "cmd field: ", true},
        {"cmd object", R"({"cmd":{}})", "", {}, "cmd field: ", true},
        {"cmd boolean", R"({"cmd":true})", "", {}, "cmd field: ", true},
        {"cmd number beyond a double", R"({"cmd":1e400})", "", {}, "cmd field: ", true},
        {"not JSON", "hello", "", {}, "json parse: ", true},
        {"array", R"(["cmd"])", "", {}, "json parse: ", true},
        {"number", "42", "", {}, "json parse: ", true},
        {"trailing garbage", R"({"cmd":"x"} x)", "", {}, "json parse: ", true},
        {"syntax error after a number beyond a double",
         R"({"cmd":"x","h":1e400,"b":})",
         "",
         {},
         "json parse: ",
         true},
        {"invalid UTF-8", "{\"cmd\":\"x\xff\xfe\"}", "", {}, "json parse: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseCommand(c.line);
        // An empty error text selects the success branch. The "missing 'cmd' field" rows still
        // count as failures because their error text is not empty.
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(r->cmd, c.cmd);
            EXPECT_EQ(r->data, c.data);
            // json equality treats 2 and 2.0 as equal, so this loop is what catches an integer at
            // the top level. Nested numbers, such as those inside "a", are checked only by the
            // equality above.
            for (const auto& [k, v] : r->data.items()) {
                if (v.is_number()) {
                    EXPECT_TRUE(v.is_number_float()) << k;
                }
            }
        } else {
            ASSERT_FALSE(r.has_value());
            if (c.prefixOnly) {
                // rfind(prefix, 0) == 0 is a starts-with test. The size check on the next line
                // requires some decoder text after the prefix, for example after "json parse: ".
                EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << r.error().text;
                EXPECT_GT(r.error().text.size(), c.error.size());
            } else {
                EXPECT_EQ(r.error().text, c.error);
            }
        }
    }
}

// A 3 MiB string value ends in an invalid 0xff byte, so decoding fails. The error must still start
// with "json parse: " and stay under 1024 characters, so the message never quotes the whole line.
TEST(ParseCommand, DecoderTextOfAHugeLineStaysShort) {
    std::string line = "{\"cmd\":\"" + std::string(3 * 1024 * 1024, 'a') + "\xff\"}";
    auto r = parseCommand(line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text.rfind("json parse: ", 0), 0u);
    EXPECT_LT(r.error().text.size(), 1024u);
}

// Any mix and count of trailing CR and LF is removed. A leading CR is kept, and a line of only CRs
// becomes empty.
TEST(TrimLine, RemovesEveryTrailingCRAndLF) {
    EXPECT_EQ(trimLine("{}\r\n"), "{}");
    EXPECT_EQ(trimLine("{}\n\r\r\n"), "{}");
    EXPECT_EQ(trimLine("\r\r"), "");
    EXPECT_EQ(trimLine("\r{}"), "\r{}");
    EXPECT_EQ(trimLine(""), "");
}

}  // namespace
}  // namespace launcher
