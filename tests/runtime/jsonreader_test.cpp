// The shared reader of outside JSON texts: zero bytes, nesting, precision.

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
    for (const Case& c : cases) {
        rapidjson::Document document;
        document.SetObject();
        EXPECT_EQ(json::parseDocument(document, c.text), c.parses) << c.text.substr(0, 40);
        if (!c.parses) {
            EXPECT_TRUE(document.IsNull());
        }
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
