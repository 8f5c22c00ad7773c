/*
 * Exercises the Json value type through parsing, typed accessors and dump. Tests build values
 * either from text through the Parse helper or from Json::object and Json::array literals. They
 * then check what the accessors read or what dump writes. Parsing reports failure through a string
 * out-parameter and returns null. Every dumped string is expected to parse back.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace {

// Records a non-fatal failure naming the text and the error, so the calling test keeps running on
// whatever value parse returned.
Json Parse(const std::string& text) {
    std::string err;
    Json j = Json::parse(text, err);
    EXPECT_TRUE(err.empty()) << text << ": " << err;
    return j;
}

TEST(Json, WrongTypeReadsAsTheEmptyValue) {
    const Json j = Parse(R"({"s": "x", "n": 7.9, "b": true, "a": [1], "o": {"k": 1}, "z": null})");
    // Every accessor on every type: only the matching type gives a value.
    EXPECT_EQ(j["s"].int_value(), 0);
    EXPECT_FALSE(j["n"].bool_value());
    EXPECT_EQ(j["b"].int_value(), 0);
    EXPECT_EQ(j["b"].string_value(), "");
    EXPECT_TRUE(j["a"].object_items().empty());
    EXPECT_TRUE(j["o"].array_items().empty());
    EXPECT_EQ(j["z"].number_value(), 0);
    // A missing key, a key looked up in a string and an index past the array's end each read as
    // null instead of failing.
    EXPECT_TRUE(j["missing"].is_null());
    EXPECT_TRUE(j["s"]["deeper"].is_null());
    EXPECT_TRUE(j["a"][5].is_null());
    EXPECT_EQ(j["n"].int_value(), 7);  // truncated toward zero
    // A negative fraction shows the rounding is toward zero: rounding down would give -8.
    EXPECT_EQ(Parse("-7.9").int_value(), -7);
}

TEST(Json, IntegerReadsOfHugeNumbersSaturate) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"12345678901", std::numeric_limits<int>::max()},
        {"-12345678901", std::numeric_limits<int>::min()},
        {"1e300", std::numeric_limits<int>::max()},
        {"2147483647", std::numeric_limits<int>::max()},
        {"-2147483648", std::numeric_limits<int>::min()},
        {"18446744073709551615", std::numeric_limits<int>::max()},
    };
    // Values beyond int clamp to its nearest bound, while the exact bounds 2147483647 and
    // -2147483648 come back unchanged.
    for (const auto& c : cases) EXPECT_EQ(Parse(c.text).int_value(), c.expected) << c.text;
}

TEST(Json, ParseRejectsInvalidDocuments) {
    // The last case is a string holding a byte that is not valid UTF-8, so bad encoding fails the
    // whole parse.
    for (const char* text : {"", "{", "{\"a\": }", "[1,]", "nul", "{\"a\" 1}", "\"\xff\""}) {
        std::string err;
        Json j = Json::parse(text, err);
        EXPECT_FALSE(err.empty()) << text;
        EXPECT_TRUE(j.is_null());
    }
}

TEST(Json, DeepNestingIsRejectedNotOverflowed) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string err;
    // 100000 levels must produce an error, not a stack overflow. The second parse reuses err, so
    // its empty result also shows that a successful parse clears an earlier message.
    Json::parse(deep, err);
    EXPECT_FALSE(err.empty());
    std::string ok = std::string(150, '[') + std::string(150, ']');
    Json::parse(ok, err);
    EXPECT_TRUE(err.empty());
}

TEST(Json, DumpIsCompactWithSortedKeys) {
    const Json j = Json::object{
        {"b", Json::array{1, 2.5, true, nullptr}},
        {"a", "t"},
        {"c", Json::object{}},
        {"d", Json::array{}},
    };
    // Keys come out sorted although "b" was inserted first. Items are separated by ", " and keys
    // by ": " on a single line.
    EXPECT_EQ(j.dump(), R"({"a": "t", "b": [1, 2.5, true, null], "c": {}, "d": []})");
}

TEST(Json, DoublesUseSeventeenDigitsAndNonFiniteIsNull) {
    // The widened float is printed with 17 significant digits, while 1.0 drops any fraction.
    EXPECT_EQ(Json(static_cast<double>(0.8f)).dump(), "0.80000001192092896");
    EXPECT_EQ(Json(1.0).dump(), "1");
    EXPECT_EQ(Json(-0.5).dump(), "-0.5");
    EXPECT_EQ(Json(1e300).dump(), "1.0000000000000001e+300");
    // JSON has no infinity or NaN, so both are written as null.
    EXPECT_EQ(Json(std::numeric_limits<double>::infinity()).dump(), "null");
    EXPECT_EQ(Json(std::numeric_limits<double>::quiet_NaN()).dump(), "null");
}

TEST(Json, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"日本語", "\"日本語\""},
        {"/", "\"/\""},
        // Invalid UTF-8 is replaced, so that the file stays readable.
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xc3(", "\"\xef\xbf\xbd(\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    // Each case is dumped and parsed again, so the replacement of invalid UTF-8 keeps the output
    // readable by parse.
    for (const auto& c : cases) {
        const std::string dumped = Json(c.in).dump();
        EXPECT_EQ(dumped, c.out);
        std::string err;
        Json::parse(dumped, err);
        EXPECT_TRUE(err.empty()) << "dump must parse again: " << dumped;
    }
}

TEST(Json, RoundTripKeepsValues) {
    const Json j =
        Json::object{{"x", 0.1}, {"i", -3}, {"s", "é\n"}, {"a", Json::array{Json::object{{"k", false}}}}};
    std::string err;
    // 0.1 survives the round trip because 17 digits are enough to rebuild the same double.
    EXPECT_EQ(Json::parse(j.dump(), err), j);
}

TEST(Json, NumberTextIgnoresTheProcessLocale) {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    const std::string dumped = Json(2.5).dump();
    std::string err;
    const Json parsed = Json::parse("{\"v\": 0.25}", err);
    // de_DE writes decimals with a comma. The locale is set back to "C" before the checks, so the
    // following tests run under it.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(dumped, "2.5");
    EXPECT_DOUBLE_EQ(parsed["v"].number_value(), 0.25);
}

}  // namespace
