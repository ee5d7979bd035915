/*
 * Tests the lenient Json readers, which fall back to defaults on missing or mistyped keys, along
 * with serialisation with sorted keys and bad UTF-8 input, and parsing that reports errors instead
 * of throwing and caps nesting depth.
 */
#include <gtest/gtest.h>

#include "util/json/Json.h"

namespace {

using quarn::Json;
namespace json = quarn::json;

TEST(Json, LenientReadersNeverThrowAndDefault) {
    const Json obj = {{"i", 7},          {"f", 2.9},    {"neg", -3.5},  {"s", "x"},     {"b", true},
                      {"o", {{"k", 1}}}, {"a", {1, 2}}, {"n", nullptr}, {"big", 1e300}, {"u", 18446744073709551615ull}};
    EXPECT_EQ(json::getInt(obj, "i"), 7);
    // Fractions are truncated toward zero: 2.9 gives 2 and -3.5 gives -3.
    EXPECT_EQ(json::getInt(obj, "f"), 2);
    EXPECT_EQ(json::getInt(obj, "neg"), -3);
    // Values beyond the int64 range clamp to INT64_MAX, both the double 1e300 and the unsigned
    // 18446744073709551615.
    EXPECT_EQ(json::getInt(obj, "big"), INT64_MAX);
    EXPECT_EQ(json::getInt(obj, "u"), INT64_MAX);
    EXPECT_EQ(json::getInt(obj, "s"), 0);
    EXPECT_EQ(json::getInt(obj, "missing"), 0);
    EXPECT_DOUBLE_EQ(json::getDouble(obj, "i"), 7.0);
    EXPECT_EQ(json::getString(obj, "s"), "x");
    EXPECT_EQ(json::getString(obj, "i"), "");
    EXPECT_TRUE(json::getBool(obj, "b"));
    EXPECT_FALSE(json::getBool(obj, "i"));
    EXPECT_EQ(json::getObject(obj, "o"), (Json{{"k", 1}}));
    // A key holding another type yields the empty default of the requested kind, so the array
    // under "a" reads as an empty object.
    EXPECT_EQ(json::getObject(obj, "a"), Json::object());
    EXPECT_EQ(json::getArray(obj, "a").size(), 2u);
    EXPECT_TRUE(json::get(obj, "n").is_null());
    EXPECT_TRUE(json::has(obj, "n"));
    EXPECT_FALSE(json::has(obj, "zz"));
    // Not an object at all.
    EXPECT_EQ(json::getString(Json(5), "s"), "");
    EXPECT_TRUE(json::get(Json::array(), "x").is_null());
}

TEST(Json, SerialisesWithSortedKeysAndSurvivesBadUtf8) {
    Json obj;
    obj["zeta"] = 1;
    obj["alpha"] = 2;
    obj["Mid"] = 3;
    // Keys sort by byte value, so uppercase "Mid" comes before "alpha".
    EXPECT_EQ(json::dump(obj), R"({"Mid":3,"alpha":2,"zeta":1})");
    EXPECT_EQ(json::dump(Json()), "null");
    Json bad = std::string(
        "a\xff"
        "b");
    EXPECT_NO_THROW(json::dump(bad));
}

TEST(Json, ParseReportsErrorsWithoutThrowing) {
    Json out;
    std::string error;
    EXPECT_TRUE(json::parse(R"({"command":"play"})", out, &error));
    EXPECT_EQ(json::getString(out, "command"), "play");
    for (const char* text : {"", "{", "{\"a\":}", "[1,2", "nul", "{} trailing"}) {
        EXPECT_FALSE(json::parse(text, out, &error)) << text;
        // A failed parse resets out to null even though it held the earlier successful result.
        EXPECT_TRUE(out.is_null());
        EXPECT_FALSE(error.empty());
    }
}

TEST(Json, ParseRefusesNestingThatWouldExhaustTheStack) {
    Json out;
    std::string error;
    const size_t limit = quarn::json::kMaxDepth;
    // Exactly kMaxDepth levels are accepted, and one more level is refused.
    EXPECT_TRUE(json::parse(std::string(limit, '[') + std::string(limit, ']'), out, &error)) << error;
    EXPECT_FALSE(json::parse(std::string(limit + 1, '[') + std::string(limit + 1, ']'), out, &error));
    EXPECT_FALSE(json::parse(std::string(32000, '[') + std::string(32000, ']'), out, &error));
    EXPECT_TRUE(out.is_null());
    // Brackets inside strings do not count.
    EXPECT_TRUE(json::parse("{\"k\":\"" + std::string(1000, '[') + "\\\"\"}", out, &error)) << error;
}

}  // namespace
