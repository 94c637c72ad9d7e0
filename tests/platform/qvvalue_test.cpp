#include "platform/platformconstants.h"
#include "platform/qvvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using quorvel::platform::QVValue;
using Kind = QVValue::NumberKind;

TEST(QVValueJson, ReadsEveryKindAndWritesItBackCompactly) {
    struct Case {
        const char* json;
        const char* compact;
    };
    const Case cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"42", "42"},
        {"-7", "-7"},
        {"3000000000", "3000000000"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5", "1.5"},
        {"2.0", "2.0"},
        {"3.5e190", "3.5e+190"},  // read at full precision, so it writes back the same
        {"\"h\\u00e9\\n\"", "\"h\xc3\xa9\\n\""},
        {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
        {"{ \"b\" : 1 , \"a\" : [ \"x\" , null ] }", "{\"a\":[\"x\",null],\"b\":1}"},
        {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
    };
    for (const auto& c : cases) {
        QVValue value;
        std::string error;
        ASSERT_TRUE(QVValue::fromJson(c.json, value, &error)) << c.json << ": " << error;
        std::string out;
        ASSERT_TRUE(value.toJson(out)) << c.json;
        EXPECT_EQ(out, c.compact) << c.json;
        QVValue again;
        ASSERT_TRUE(QVValue::fromJson(out, again)) << out;
        EXPECT_EQ(again, value) << out;
    }
}

TEST(QVValueJson, NumbersKeepTheirKind) {
    struct Case {
        const char* json;
        Kind kind;
    };
    const Case cases[] = {
        {"true", Kind::Bool},         {"7", Kind::Int32},
        {"-2147483648", Kind::Int32}, {"2147483648", Kind::Int64},
        {"-9223372036854775808", Kind::Int64}, {"9223372036854775808", Kind::UInt64},
        {"0.25", Kind::Double},       {"1e3", Kind::Double},
    };
    for (const auto& c : cases) {
        QVValue value;
        ASSERT_TRUE(QVValue::fromJson(c.json, value)) << c.json;
        EXPECT_TRUE(value.isNumber()) << c.json;
        EXPECT_EQ(value.numberKind(), c.kind) << c.json;
    }
}

TEST(QVValueJson, RefusesBadInputWithAReason) {
    const std::string cases[] = {
        "",
        "{",
        "[1,]",
        "{\"a\":1} x",
        "\"\xff\"",
        "{\"\xc3\":1}",
        "NaN",
        "'text'",
        // Text after a zero byte is no end of the document.
        std::string("{\"a\":1}\0x", 9),
        std::string("\"a\0b\"", 5),
        // Beyond the range of a double, also written with hundreds of digits.
        "1e400",
        "[1" + std::string(400, '9') + "e67]",
    };
    for (const auto& json : cases) {
        QVValue value = QVValue("untouched");
        std::string error;
        EXPECT_FALSE(QVValue::fromJson(json, value, &error)) << json;
        EXPECT_FALSE(error.empty()) << json;
        EXPECT_EQ(value, QVValue("untouched")) << json;
    }
}

// A text read from JSON can always be written back: a surrogate escape must be one half of a
// pair in the right order, in a value and in a key alike.
TEST(QVValueJson, SurrogateEscapesMustFormPairs) {
    struct Case {
        const char* json;
        const char* written;  // nullptr: refused on read
    };
    const Case cases[] = {
        {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
        {"{\"\\udbff\\udfff\":1}", "{\"\xf4\x8f\xbf\xbf\":1}"},
        {"\"\\ud7ff\\ue000\"", "\"\xed\x9f\xbf\xee\x80\x80\""},  // the neighbours of the range
        {"\"\\ude99\"", nullptr},                    // lone low
        {"\"a\\udc00b\"", nullptr},                  // lone low inside a text
        {"{\"\\ude99\":1}", nullptr},                // lone low in a key
        {"[\"ok\",\"\\udfff\"]", nullptr},           // lone low in a nested value
        {"\"\\ude00\\ud83d\"", nullptr},             // a pair in the wrong order
        {"\"\\ud83d\"", nullptr},                    // lone high at the end
        {"\"\\ud83dx\"", nullptr},                   // high followed by a character
        {"\"\\ud83d\\u0041\"", nullptr},             // high followed by another escape
        {"\"\\ud83d\\ud83d\"", nullptr},             // high followed by high
    };
    for (const auto& c : cases) {
        QVValue value = QVValue("untouched");
        std::string error;
        if (c.written) {
            ASSERT_TRUE(QVValue::fromJson(c.json, value, &error)) << c.json << ": " << error;
            std::string out;
            ASSERT_TRUE(value.toJson(out)) << c.json;
            EXPECT_EQ(out, c.written) << c.json;
        } else {
            EXPECT_FALSE(QVValue::fromJson(c.json, value, &error)) << c.json;
            EXPECT_FALSE(error.empty()) << c.json;
            EXPECT_EQ(value, QVValue("untouched")) << c.json;
        }
    }
}

TEST(QVValueJson, DepthCapHoldsOnBothSides) {
    using quorvel::platform::kJsonMaxDepth;
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    QVValue value;
    ASSERT_TRUE(QVValue::fromJson(nested(kJsonMaxDepth), value));
    std::string error;
    EXPECT_FALSE(QVValue::fromJson(nested(kJsonMaxDepth + 1), value, &error));
    EXPECT_NE(error.find("nesting too deep"), std::string::npos) << error;
    // Far deeper input is refused without exhausting the stack.
    EXPECT_FALSE(QVValue::fromJson(nested(1000000), value));

    QVValue deep;
    QVValue* cursor = &deep;
    for (size_t i = 0; i < kJsonMaxDepth + 1; ++i) {
        cursor->mutableArray().emplace_back();
        cursor = &cursor->mutableArray().back();
    }
    std::string out = "kept";
    EXPECT_FALSE(deep.toJson(out));
    EXPECT_EQ(out, "kept");
}

TEST(QVValueJson, ValueCountIsCapped) {
    using quorvel::platform::kJsonMaxValues;
    std::string json = "[";
    for (size_t i = 0; i < kJsonMaxValues; ++i) json += "0,";
    json += "0]";  // the array itself plus kJsonMaxValues + 1 numbers
    QVValue value;
    std::string error;
    EXPECT_FALSE(QVValue::fromJson(json, value, &error));
    EXPECT_NE(error.find("too many values"), std::string::npos) << error;
}

TEST(QVValueJson, ValuesWithoutAJsonFormAreRefused) {
    const QVValue cases[] = {
        QVValue(QVValue::Bytes{1, 2}),
        QVValue::float64(std::nan("")),
        QVValue::float64(std::numeric_limits<double>::infinity()),
        QVValue(std::string("\xc3")),
        QVValue(QVValue::Dictionary{{"\xff", QVValue()}}),
        // A sequence cut off at the end of a text held on the heap: nothing past its end is read.
        QVValue(std::string(40, 'a') + "\xf0"),
        QVValue(std::string(40, 'a') + "\xe2\x82"),
        QVValue(QVValue::Dictionary{{std::string(40, 'k') + "\xf4", QVValue()}}),
    };
    for (const auto& value : cases) {
        std::string out;
        EXPECT_FALSE(value.toJson(out));
    }
}

TEST(QVValueNumber, ConversionsAndTexts) {
    EXPECT_EQ(QVValue::float64(-3.99).int64Value(), -3);
    EXPECT_EQ(QVValue::float64(1e30).int64Value(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(QVValue::uint64(std::numeric_limits<uint64_t>::max()).int64Value(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(QVValue::int8(-5).uint64Value(), 0u);
    EXPECT_EQ(QVValue("12").int64Value(), 0);
    EXPECT_EQ(QVValue::boolean(true).numberText(), "1");
    EXPECT_EQ(QVValue::uint16(65535).numberText(), "65535");
    EXPECT_EQ(QVValue::float32(0.1f).numberText(), "0.1");
    EXPECT_EQ(QVValue::float64(3.0).numberText(), "3");
    EXPECT_EQ(QVValue("x").numberText(), "");
    std::string out;
    ASSERT_TRUE(QVValue::float32(0.1f).toJson(out));
    EXPECT_EQ(out, "0.1");
    EXPECT_NE(QVValue::int32(1), QVValue::int64(1));  // same value, different stored kind
}

TEST(QVValueJson, MutatedInputNeverBreaksTheReader) {
    // A cheap stand-in for fuzzing: random edits of a document that uses every kind.
    const std::string seed =
        R"({"a":[1,-2,3.5e10,true,false,null,"t\u00e9\n"],"b":{"c":{"d":[[[]]]}},"e":18446744073709551615})";
    std::mt19937 random(11);
    const char alphabet[] = "{}[]\",:0123456789.eE+-tfnul\\ \x80\xc3\xff";
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
                case 0:
                    text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    if (at < text.size()) text[at] = alphabet[random() % (sizeof alphabet - 1)];
            }
        }
        QVValue value;
        if (QVValue::fromJson(text, value)) {
            ++accepted;
            std::string out;
            if (value.toJson(out)) {
                QVValue again;
                ASSERT_TRUE(QVValue::fromJson(out, again)) << out;
                EXPECT_EQ(again, value) << out;
            }
        }
    }
    EXPECT_GT(accepted, 0);
}
