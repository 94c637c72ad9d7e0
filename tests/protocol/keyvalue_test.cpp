/*
 * Checks KeyValue, a wrapper around a protobuf message holding a key, a type mark and one value.
 * Constructors are tested by the bytes they write and by what protoc decodes from them, readers by
 * what value<T>() returns for matching and other types. Messages that the constructors do not
 * produce, with a missing type, an unknown type or two values, are made from raw bytes through
 * parsed(). The type mark and the stored value are independent: readers go by the value member
 * that is present, and setValueType() changes only the mark.
 */
#include "protocol/keyvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

std::string wire(const KeyValue& kv) { return kv.pb().SerializeAsString(); }

std::string decoded(const KeyValue& kv) { return protocDecode("quorvel.pb.KeyValue", wire(kv)); }

// A failed parse is recorded as a test failure but does not stop the test; whatever was parsed is
// still returned.
quorvel::pb::KeyValue parsed(const std::string& bytes) {
    quorvel::pb::KeyValue kv;
    EXPECT_TRUE(kv.ParseFromString(bytes));
    return kv;
}

TEST(KeyValueTest, TypedConstructorsWriteTypeKeyAndValueMember) {
    struct Case {
        // A function per case, so that each one picks its constructor from the type of its
        // literal.
        std::function<KeyValue()> make;
        int type;
        const char* protoc;
    };
    // Bool and the integer types share varint_value and differ only in the type mark, while float,
    // double and text have members of their own. The case with a bare "literal" matters because
    // C++ prefers turning a char pointer into bool over building a std::string, so without a
    // fitting constructor it would end up as BOOL.
    const Case cases[] = {
        {[] { return KeyValue("k", true); }, KeyValue::BOOL, "key: \"k\"\ntype: BOOL\nvarint_value: 1\n"},
        {[] { return KeyValue("k", false); }, KeyValue::BOOL, "key: \"k\"\ntype: BOOL\nvarint_value: 0\n"},
        {[] { return KeyValue("k", -1); }, KeyValue::INT, "key: \"k\"\ntype: INT\nvarint_value: -1\n"},
        {[] { return KeyValue("k", 4294967295u); }, KeyValue::UINT, "key: \"k\"\ntype: UINT\nvarint_value: 4294967295\n"},
        {[] { return KeyValue("k", -5000000000LL); }, KeyValue::LLINT, "key: \"k\"\ntype: LLINT\nvarint_value: -5000000000\n"},
        {[] { return KeyValue("k", 1.5f); }, KeyValue::FLOAT, "key: \"k\"\ntype: FLOAT\nfloat_value: 1.5\n"},
        {[] { return KeyValue("k", 2.25); }, KeyValue::DOUBLE, "key: \"k\"\ntype: DOUBLE\ndouble_value: 2.25\n"},
        {[] { return KeyValue("k", std::string("text")); }, KeyValue::STRING, "key: \"k\"\ntype: STRING\nstring_value: \"text\"\n"},
        {[] { return KeyValue("k", "literal"); }, KeyValue::STRING, "key: \"k\"\ntype: STRING\nstring_value: \"literal\"\n"},
        {[] { return KeyValue("", 7); }, KeyValue::INT, "key: \"\"\ntype: INT\nvarint_value: 7\n"},
    };
    for (const Case& c : cases) {
        KeyValue kv = c.make();
        EXPECT_EQ(kv.valueType(), c.type) << c.protoc;
        EXPECT_EQ(decoded(kv), c.protoc);
    }
}

TEST(KeyValueTest, ExactBytesOfBoolNegativeIntAndEmptyKey) {
    // 0x0a, 0x10 and 0x18 are the tags of fields 1, 2 and 3: the key with its length, then the
    // type, then the varint value.
    EXPECT_EQ(wire(KeyValue("k", true)), std::string("\x0a\x01k\x10\x01\x18\x01", 7));
    // false is written as a present zero, not left out.
    EXPECT_EQ(wire(KeyValue("k", false)), std::string("\x0a\x01k\x10\x01\x18\x00", 7));
    // An int64 -1 takes ten bytes after its tag.
    EXPECT_EQ(wire(KeyValue("k", -1)),
              std::string("\x0a\x01k\x10\x02\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 16));
    // An empty key is present as an empty field 1.
    EXPECT_EQ(wire(KeyValue("", true)), std::string("\x0a\x00\x10\x01\x18\x01", 6));
}

TEST(KeyValueTest, ReadersLookOnlyAtThePresentMember) {
    // Integer readers convert the stored 64-bit number to the requested width, so -1 reads as
    // 4294967295 when unsigned, and as true because it is not zero.
    KeyValue minusOne("k", -1);
    EXPECT_EQ(minusOne.value<int>(), -1);
    EXPECT_EQ(minusOne.value<unsigned int>(), 4294967295u);
    EXPECT_EQ(minusOne.value<long long>(), -1);
    EXPECT_TRUE(minusOne.value<bool>());

    KeyValue maxUint("k", 4294967295u);
    EXPECT_EQ(maxUint.value<long long>(), 4294967295LL);
    EXPECT_EQ(maxUint.value<int>(), -1);

    // 4294967296 is 2^32: its low 32 bits are all zero, so both 32-bit readers return 0 and only
    // long long gets the number back.
    KeyValue big("k", 4294967296LL);
    EXPECT_EQ(big.value<int>(), 0);
    EXPECT_EQ(big.value<unsigned int>(), 0u);
    EXPECT_EQ(big.value<long long>(), 4294967296LL);

    // Float and double are separate members with no conversion between them; reading the one that
    // is absent gives 0.
    KeyValue f("k", 1.5f);
    EXPECT_EQ(f.value<float>(), 1.5f);
    EXPECT_EQ(f.value<double>(), 0.0);
    EXPECT_EQ(f.value<int>(), 0);
    KeyValue d("k", 2.5);
    EXPECT_EQ(d.value<double>(), 2.5);
    EXPECT_EQ(d.value<float>(), 0.0f);

    // Text is not parsed as a number: "1" reads as 0 and false.
    KeyValue s("k", "1");
    EXPECT_EQ(s.value<std::string>(), "1");
    EXPECT_EQ(s.value<int>(), 0);
    EXPECT_FALSE(s.value<bool>());
    EXPECT_EQ(KeyValue("k", 1).value<std::string>(), "");
    EXPECT_FALSE(KeyValue("k", false).value<bool>());
}

TEST(KeyValueTest, SetValueTypeRemarksWithoutTouchingTheValueAndRefusesOutsiders) {
    KeyValue kv("json", "{\"a\":1}");
    kv.setValueType(KeyValue::JSON_STRING);
    EXPECT_EQ(kv.valueType(), 8);
    EXPECT_EQ(kv.value<std::string>(), "{\"a\":1}");
    EXPECT_EQ(decoded(kv), "key: \"json\"\ntype: JSON_STRING\nstring_value: \"{\\\"a\\\":1}\"\n");

    const std::string before = wire(kv);
    // The accepted marks run from 1 to 8; 0 and 9 are the neighbours just outside. A refused mark
    // leaves the earlier one and all bytes as they were.
    for (int bad : {0, 9, -1}) {
        kv.setValueType(static_cast<KeyValue::ValueType>(bad));
        EXPECT_EQ(kv.valueType(), 8) << bad;
        EXPECT_EQ(wire(kv), before) << bad;
    }
}

TEST(KeyValueTest, AbsentOrOutOfRangeTypeReadsMinusOneAndSurvivesReserialization) {
    KeyValue noType(parsed(std::string("\x0a\x01k\x18\x05", 5)));
    EXPECT_EQ(noType.valueType(), -1);  // although the schema default is BOOL
    EXPECT_EQ(noType.value<int>(), 5);

    // The tag of field 20 is 20 * 8 = 160, which no longer fits in seven bits and so takes two
    // bytes, 0xa0 0x01. Type 9 is outside the enum, so protobuf keeps it among the unknown fields;
    // that is why valueType() gives -1 and protoc prints it as "2: 9".
    const std::string received("\x0a\x01k\x10\x09\x18\x05\xa0\x01\x07", 10);  // type 9 and field 20
    KeyValue kv(parsed(received));
    EXPECT_EQ(kv.valueType(), -1);
    EXPECT_EQ(kv.key(), "k");
    // The 9 and the unknown field are written again after the schema fields.
    const std::string expected("\x0a\x01k\x18\x05\x10\x09\xa0\x01\x07", 10);
    EXPECT_EQ(wire(kv), expected);
    EXPECT_EQ(protocDecode("quorvel.pb.KeyValue", wire(kv)), "key: \"k\"\nvarint_value: 5\n2: 9\n20: 7\n");

    // Copies keep them too.
    KeyValue copy(kv);
    EXPECT_EQ(wire(copy), expected);
    // The target holds a double, which must be gone after the assignment along with the old key
    // and type.
    KeyValue assigned("other", 1.5);
    assigned = kv;
    EXPECT_EQ(wire(assigned), expected);
    std::unique_ptr<quorvel::pb::KeyValue> cloned(kv.clone());
    EXPECT_EQ(cloned->SerializeAsString(), expected);
}

TEST(KeyValueTest, LastValueMemberOnTheWireWins) {
    // float_value 1.0 followed by varint_value 3.
    KeyValue kv(parsed(std::string("\x25\x00\x00\x80\x3f\x18\x03", 7)));
    EXPECT_EQ(kv.value<long long>(), 3);
    EXPECT_EQ(kv.value<float>(), 0.0f);
}

TEST(KeyValueTest, AssignmentReplacesEverythingAndSelfAssignmentKeepsIt) {
    KeyValue target("a", std::string("x"));
    // Merging would keep the key "a" and the STRING mark from the target; a true replacement
    // leaves both absent.
    KeyValue source(parsed(std::string("\x18\x05", 2)));  // value only: no key, no type
    target = source;
    EXPECT_FALSE(target.pb().has_key());
    EXPECT_EQ(target.valueType(), -1);
    EXPECT_EQ(target.value<int>(), 5);

    KeyValue self("k", 3);
    const std::string before = wire(self);
    KeyValue& alias = self;
    self = alias;
    EXPECT_EQ(wire(self), before);
}

TEST(KeyValueTest, DumpShowsPresentFieldsAndEscapesPeerTextsButNeverAValue) {
    // A value belongs to the message like its text: the dump shows its type, and a text's size.
    EXPECT_EQ(KeyValue("n", -3).toString(), "{ key : n, type : 2, value : *** }");
    EXPECT_EQ(KeyValue("f", 1.5f).toString(), "{ key : f, type : 5, value : *** }");
    EXPECT_EQ(KeyValue("d", 1.0 / 3).toString(), "{ key : d, type : 6, value : *** }");
    EXPECT_EQ(KeyValue("b", true).toString(), "{ key : b, type : 1, value : *** }");
    // The size counts the raw text before escaping: 5 letters, a newline, the 5 characters of
    // "RECV:" and another newline make 12.
    EXPECT_EQ(KeyValue("evil\r\nkey", "line1\nRECV:\n").toString(),
              "{ key : evil\\r\\nkey, type : 7, value : (12 bytes) }");
    EXPECT_EQ(KeyValue(parsed("")).toString(), "{  }");
    // The type outside the enum is not printed: it is not in the field.
    EXPECT_EQ(KeyValue(parsed(std::string("\x10\x09\x18\x05", 4))).toString(), "{ value : *** }");
}

}  // namespace
}  // namespace quorvel::protocol
