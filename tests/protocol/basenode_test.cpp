/*
 * Checks the builder that writes toString() dumps as text. Tests open objects and arrays, add keys
 * and values in call order, then take the result with toString(), after which the same instance
 * can build another dump. Values are written with ", " behind them, and closing a level or taking
 * the text cuts the last one off, so commas normally stand between entries. Control characters in
 * values are escaped, while separators, brackets and bytes from 0x80 up pass unchanged.
 */
#include "protocol/basenode.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::protocol {
namespace {

// Exposes the builder so that tests can drive it like a wrapper's toString() does.
class Builder : public BaseNode {
public:
    using BaseNode::endArray;
    using BaseNode::endObj;
    using BaseNode::removeLastComma;
    using BaseNode::setProperty;
    using BaseNode::setValue;
    using BaseNode::startArray;
    using BaseNode::startObj;
};

TEST(BaseNodeTest, StatusExampleBuildsNestedArrayOfObjects) {
    Builder b;
    b.startObj();
    b.setProperty("error_code");
    b.setValue(5LL);
    b.setProperty("redirect_info");
    b.startArray();
    b.startObj();
    b.setProperty("host");
    b.setValue("host-a");
    b.setProperty("port");
    b.setValue(5222ULL);
    b.endObj();
    b.endArray();
    b.endObj();
    EXPECT_EQ(b.toString(), "{ error_code : 5, redirect_info : [ { host : host-a, port : 5222 } ] }");
    // The text is handed out once; the next dump starts afresh.
    EXPECT_EQ(b.toString(), "");
}

TEST(BaseNodeTest, EmptyObjectAndArray) {
    Builder b;
    b.startObj();
    b.endObj();
    // Each bracket brings one space of its own, so an empty level shows two, and the comma cut on
    // closing must leave the opening bracket alone.
    EXPECT_EQ(b.toString(), "{  }");
    b.startObj();
    b.setProperty("list");
    b.startArray();
    b.endArray();
    b.endObj();
    EXPECT_EQ(b.toString(), "{ list : [  ] }");
}

TEST(BaseNodeTest, ValueFormats) {
    struct Case {
        const char* name;
        void (*put)(Builder&);
        const char* expected;
    };
    // In the "null text" case "x" leaves "x, " and the null adds an empty value, giving "x, , ";
    // toString() cuts the last two characters and "x, " stays.
    const Case cases[] = {
        {"true", [](Builder& b) { b.setValue(true); }, "true"},
        {"false", [](Builder& b) { b.setValue(false); }, "false"},
        {"int64 min", [](Builder& b) { b.setValue(std::numeric_limits<long long>::min()); }, "-9223372036854775808"},
        {"uint64 max", [](Builder& b) { b.setValue(std::numeric_limits<unsigned long long>::max()); },
         "18446744073709551615"},
        {"int", [](Builder& b) { b.setValue(-7); }, "-7"},
        {"unsigned", [](Builder& b) { b.setValue(4294967295u); }, "4294967295"},
        {"double simple", [](Builder& b) { b.setValue(0.5); }, "0.5"},
        {"double 6 digits", [](Builder& b) { b.setValue(3.14159265); }, "3.14159"},
        {"double large", [](Builder& b) { b.setValue(1234567.0); }, "1.23457e+06"},
        {"double small", [](Builder& b) { b.setValue(0.00001); }, "1e-05"},
        {"float widened", [](Builder& b) { b.setValue(static_cast<double>(1.5f)); }, "1.5"},
        {"null text", [](Builder& b) { b.setValue("x"); b.setValue(static_cast<const char*>(nullptr)); }, "x, "},
        {"text with separators", [](Builder& b) { b.setValue("a, b }"); }, "a, b }"},
    };
    for (const Case& c : cases) {
        Builder b;
        c.put(b);
        EXPECT_EQ(b.toString(), c.expected) << c.name;
    }
}

TEST(BaseNodeTest, ControlCharactersAreEscaped) {
    Builder b;
    b.startObj();
    b.setProperty("reason");
    b.setValue(std::string("a\r\nRECV:\tx\x01\x1f\x7f" "\xc3\xa9", 15));
    b.endObj();
    const std::string dump = b.toString();
    EXPECT_EQ(dump, "{ reason : a\\r\\nRECV:\\tx\\x01\\x1f\\x7f\xc3\xa9 }");
    // Read as unsigned char, the UTF-8 bytes are 0xc3 and 0xa9; as signed char they would be
    // negative and fail the c < 0x20 check.
    for (unsigned char c : dump) EXPECT_FALSE(c < 0x20 || c == 0x7f);
}

TEST(BaseNodeTest, NestedDumpIsInsertedUnchanged) {
    Builder inner;
    inner.startObj();
    inner.setProperty("name");
    inner.setValue("x\ny");
    inner.endObj();
    const std::string innerDump = inner.toString();

    Builder outer;
    outer.startObj();
    outer.setProperty("inner");
    // The inner dump already holds a backslash and an n in place of the line break, and a
    // backslash is not escaped again.
    outer.setValue(innerDump);
    outer.endObj();
    EXPECT_EQ(outer.toString(), "{ inner : { name : x\\ny } }");
}

TEST(BaseNodeTest, RemoveLastCommaNeedsThreeCharacters) {
    Builder shortText;
    shortText.setValue("");  // ", "
    shortText.removeLastComma();
    EXPECT_EQ(shortText.toString(), ", ");  // two characters: kept by both passes

    Builder commaOnly;
    commaOnly.setValue("a");  // "a, "
    commaOnly.removeLastComma();
    commaOnly.setValue("b");
    EXPECT_EQ(commaOnly.toString(), "ab");
}

TEST(BaseNodeTest, EscapeControlLeavesPlainTextAlone) {
    EXPECT_EQ(BaseNode::escapeControl("plain text {} , \\n"), "plain text {} , \\n");
    // The length is given because a C string constructor would stop at the zero byte and test
    // empty text instead.
    EXPECT_EQ(BaseNode::escapeControl(std::string("\0", 1)), "\\x00");
    EXPECT_EQ(BaseNode::escapeControl(""), "");
}

}  // namespace
}  // namespace quorvel::protocol
