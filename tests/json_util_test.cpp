/*
 * Checks the JSON helpers: DumpJSON's exact output text, ParseJSON's error text on bad input,
 * NumbersToDoubles turning integers into doubles, and StringMember returning "" for members that
 * are missing or not strings.
 */
#include "json_util.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(JsonUtil, DumpWritesTheWireForm) {
    struct Case {
        json value;
        std::string want;
    };
    const Case cases[] = {
        {json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
        {json{{"cmd", "a<b>&c"}}, R"({"cmd":"a\u003cb\u003e\u0026c"})"},
        {json{{"n", 1.0}}, R"({"n":1})"},
        {json{{"n", 1.5}}, R"({"n":1.5})"},
        {json{{"n", -9007199254740993.0}}, R"({"n":-9007199254740992})"},
        {json{{"n", 1e300}}, R"({"n":1e+300})"},
        {json{{"s", std::string("ok\xff")}}, "{\"s\":\"ok\xEF\xBF\xBD\"}"},
        {json{{"a", json::array({2.0, json{{"z", 3.0}}})}}, R"({"a":[2,{"z":3}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(DumpJSON(c.value), c.want);
}

TEST(JsonUtil, ParseKeepsDecoderTextAndNumbersBecomeDoubles) {
    auto bad = ParseJSON("{");
    ASSERT_FALSE(bad.has_value());
    // The decoder's own message is kept, and it must begin with "parse error".
    EXPECT_EQ(bad.error().text.rfind("parse error", 0), 0u) << bad.error().text;

    auto ok = ParseJSON(R"({"big":9007199254740993,"i":1,"s":"x"})");
    ASSERT_TRUE(ok.has_value());
    json v = *ok;
    NumbersToDoubles(v);
    EXPECT_TRUE(v["big"].is_number_float());
    EXPECT_EQ(v["big"].get<double>(), 9007199254740992.0);
    // After the conversion, whole-valued doubles still print without a fraction, so the output
    // matches integer text.
    EXPECT_EQ(DumpJSON(v), R"({"big":9007199254740992,"i":1,"s":"x"})");
    EXPECT_EQ(StringMember(v, "s"), "x");
    // A numeric member is not a string, so StringMember gives "" here, as it does for a missing
    // key.
    EXPECT_EQ(StringMember(v, "i"), "");
    EXPECT_EQ(StringMember(v, "missing"), "");
}

}  // namespace
}  // namespace launcher
