// The shared reader of outside JSON texts: zero bytes, nesting, precision.

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/platformconstants.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel::test {
namespace {

using namespace std::string_literals;

TEST(JsonReader, RefusesZeroBytesAndNestingBeyondTheCap) {
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {R"({"a":1})", true},
        {R"({"a":1})"s + '\0', false},
        {R"({"a":1})"s + '\0' + "junk", false},
        {R"({"a":"x)"s + '\0' + R"(y"})", false},
        {"", false},
        {"{", false},
        {R"({"a":1} x)", false},
        {nested(platform::kJsonMaxDepth), true},
        {nested(platform::kJsonMaxDepth + 1), false},
        {std::string(200000, '['), false},
        {std::string(200000, '{'), false},
    };
    // The same rules when the texts are read one after another through one arena.
    json::DocumentArena arena;
    for (const Case& c : cases) {
        rapidjson::Document document;
        document.SetObject();
        EXPECT_EQ(json::parseDocument(document, c.text), c.parses) << c.text.substr(0, 40);
        if (!c.parses) {
            EXPECT_TRUE(document.IsNull());
        }
        EXPECT_EQ(arena.parse(c.text) != nullptr, c.parses) << "arena: " << c.text.substr(0, 40);
    }
}

// An arena reads documents one after another, small ones and ones larger than the memory it
// keeps, each whole and right, also after a text it refused.
TEST(JsonReader, AnArenaReadsManyDocumentsInTurn) {
    std::string large = "[";
    for (int i = 0; i < 5000; ++i) large += (i ? ",\"" : "\"") + std::string(40, 'a' + i % 26) + std::to_string(i) + "\"";
    large += "]";
    const std::string deep = std::string(platform::kJsonMaxDepth, '[') + std::string(platform::kJsonMaxDepth, ']');
    json::DocumentArena arena;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const rapidjson::Value* small = arena.parse(R"({"from":"alice","n":)" + std::to_string(round) + "}");
        ASSERT_NE(small, nullptr);
        EXPECT_STREQ((*small)["from"].GetString(), "alice");
        EXPECT_EQ((*small)["n"].GetInt(), round);

        const rapidjson::Value* big = arena.parse(large);
        ASSERT_NE(big, nullptr);
        ASSERT_TRUE(big->IsArray());
        ASSERT_EQ(big->Size(), 5000u);
        EXPECT_EQ(std::string((*big)[4999].GetString()), std::string(40, 'a' + 4999 % 26) + "4999");

        EXPECT_EQ(arena.parse(R"({"a":[1,2)"), nullptr);
        const rapidjson::Value* nested = arena.parse(deep);
        ASSERT_NE(nested, nullptr);
        EXPECT_TRUE(nested->IsArray());
        const rapidjson::Value* again = arena.parse(R"(["x",2.5])");
        ASSERT_NE(again, nullptr);
        EXPECT_STREQ((*again)[0].GetString(), "x");
        EXPECT_EQ((*again)[1].GetDouble(), 2.5);
    }
}

// Every value with its kind, strings by length and bytes (so an embedded zero or a wrong end
// shows).
std::string describe(const rapidjson::Value& v) {
    if (v.IsNull()) return "null";
    if (v.IsBool()) return v.GetBool() ? "true" : "false";
    if (v.IsString()) return "s" + std::to_string(v.GetStringLength()) + ":" + std::string(v.GetString(), v.GetStringLength());
    if (v.IsInt()) return "i" + std::to_string(v.GetInt());
    if (v.IsUint()) return "u" + std::to_string(v.GetUint());
    if (v.IsInt64()) return "I" + std::to_string(v.GetInt64());
    if (v.IsUint64()) return "U" + std::to_string(v.GetUint64());
    if (v.IsDouble()) {
        char text[40];
        std::snprintf(text, sizeof text, "d%.17g", v.GetDouble());
        return text;
    }
    std::string out;
    if (v.IsArray()) {
        out = "[";
        for (const auto& e : v.GetArray()) out += describe(e) + ",";
        return out + "]";
    }
    out = "{";
    for (const auto& m : v.GetObject()) out += describe(m.name) + "=" + describe(m.value) + ",";
    return out + "}";
}

// The arena reads its copy of the text in place: escapes are decoded where they stand and
// numbers are taken up to the character after them. Whatever it reads (or refuses) is exactly
// what the document reader reads, also when the texts come one after another.
TEST(JsonReader, AnArenaReadsWhatTheDocumentReaderReads) {
    const std::string texts[] = {
        R"({"msg":"a\"b\\c\/d\n\t\r\b\f","k\u00e9y":"\u00e9\ud83d\ude00","z":"x\u0000y"})",
        R"({"n":[0,-1,12,-2147483649,4294967295,4294967296,18446744073709551615,18446744073709551616]})",
        R"([1.5,-0.25,1e3,2E-2,-1e-7,0.30000000000000004,5e-324,1.7976931348623157e308])",
        R"([1,2,{"a":-5,"b":[3,4.5e1]},"7",true,false,null])",
        R"(  {  "from" : "alice" , "to":"bob" ,"bodies":[{"type":"txt","msg":"hi \"there\""}], "ext":{"n":1}}  )",
        R"({"a":"unterminated)",
        R"({"a":"bad escape \q"})",
        R"({"a":"\ud83d alone"})",
        R"({"a":1,})",
        R"([01])",
        R"([1e400])",
        R"([-])",
        R"({"a":tru})",
        "[\"" + std::string(3000, 'x') + "\\n\"]",
    };
    json::DocumentArena arena;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& text : texts) {
            rapidjson::Document document;
            const bool parsed = json::parseDocument(document, text);
            const rapidjson::Value* inPlace = arena.parse(text);
            ASSERT_EQ(inPlace != nullptr, parsed) << text.substr(0, 60);
            if (parsed) {
                EXPECT_EQ(describe(*inPlace), describe(document)) << text.substr(0, 60);
            }
        }
    }
}

TEST(JsonReader, NumbersKeepTheirKindAndFullPrecision) {
    rapidjson::Document document;
    ASSERT_TRUE(json::parseDocument(document, "[0,-1,-2147483649,4294967295,4294967296,18446744073709551615,"
                                              "18446744073709551616,-9223372036854775809,1.0,-0]"));
    EXPECT_TRUE(document[0].IsInt() && document[0].GetInt() == 0);
    EXPECT_TRUE(document[1].IsInt() && document[1].GetInt() == -1);
    EXPECT_TRUE(!document[2].IsInt() && document[2].IsInt64() && document[2].GetInt64() == -2147483649LL);
    EXPECT_TRUE(!document[3].IsInt() && document[3].IsUint() && document[3].GetUint() == 4294967295u);
    EXPECT_TRUE(!document[4].IsUint() && document[4].IsInt64() && document[4].GetInt64() == 4294967296LL);
    EXPECT_TRUE(!document[5].IsInt64() && document[5].IsUint64() && document[5].GetUint64() == 18446744073709551615ULL);
    EXPECT_TRUE(document[6].IsDouble() && document[6].GetDouble() == 18446744073709551616.0);
    EXPECT_TRUE(document[7].IsDouble() && document[7].GetDouble() == -9223372036854775809.0);
    EXPECT_TRUE(document[8].IsDouble() && document[8].GetDouble() == 1.0);
    EXPECT_TRUE(document[9].IsInt() && document[9].GetInt() == 0);
    // Beyond the range of a double (also with hundreds of digits, which the library's own
    // full-precision conversion reads out of bounds): refused.
    for (const std::string& text : {std::string("[1e400]"), std::string("[-1e400]"), "[1" + std::string(400, '9') + "e67]"}) {
        EXPECT_FALSE(json::parseDocument(document, text)) << text.substr(0, 20);
    }
}

TEST(JsonReader, NumbersKeepFullPrecision) {
    for (const double d : {0.30000000000000004, 1.0 / 3.0, 2.2250738585072014e-308, 123.45678901234567,
                           5e-324, 1.7976931348623157e308}) {
        char text[64];
        std::snprintf(text, sizeof text, "[%.17g]", d);
        rapidjson::Document document;
        ASSERT_TRUE(json::parseDocument(document, text)) << text;
        EXPECT_EQ(document[0].GetDouble(), d) << text;
    }
}

}  // namespace
}  // namespace quorvel::test

// A value cap counts every value and key of the whole text: a device list within it is read, the
// same list a little longer is refused.
TEST(JsonReader, AValueCapCountsTheWholeText) {
    auto devices = [](int count) {
        std::string text = R"({"data":[)";
        for (int i = 0; i < count; ++i) text += std::string(i ? "," : "") + R"({"res":"r","device_uuid":"u"})";
        return text + "]}";
    };
    // 3 for the envelope ({, "data", [) and 5 per entry ({, two keys, two texts).
    struct Case {
        int entries;
        size_t cap;
        bool read;
    } cases[] = {{10, 53, true}, {10, 52, false}, {1000, 0, true}};
    for (const Case& c : cases) {
        rapidjson::Document document;
        EXPECT_EQ(quorvel::json::parseDocument(document, devices(c.entries), 0, c.cap), c.read)
            << c.entries << " entries, cap " << c.cap;
        EXPECT_EQ(document.IsObject(), c.read);
    }
}
