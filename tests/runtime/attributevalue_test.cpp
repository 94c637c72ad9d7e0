/*
 * Checks that a value survives the trip through its text form and out to JSON and SQLite. A
 * QVAttributeValue holds a type tag, a text and a string list; QVStringConvert produces and reads
 * the text, and write and bind use the tag to choose the JSON or SQL type. The text is therefore
 * the shared state behind most tests here, which is why the conversions are tested first and the
 * value built on them afterwards. The helpers below turn a value into JSON text or store it in an
 * in-memory database and read back what arrived.
 */
#include "src/runtime/qvattributevalue.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using quorvel::QVAttributeValue;
using quorvel::QVAttributeValueType;
using quorvel::QVJsonString;
using quorvel::QVStringConvert;

namespace {

// The JSON text of a value written as the only root of a document; "<refused>" when write fails.
std::string toJson(const QVAttributeValue& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!value.write(&writer)) return "<refused>";
    // The length is passed along so that the copy does not depend on a terminating zero.
    return std::string(buffer.GetString(), buffer.GetSize());
}

// An in-memory SQLite database with one table whose column has no type affinity, so that
// every value keeps the storage class it was bound with.
class Database {
public:
    // Declaring `v` without a type is what keeps SQLite from converting: with a TEXT column the
    // integer 1 would come back as '1', and typeof would no longer show what bind had chosen.
    Database() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    // Statements from prepare or select must therefore be destroyed before the Database, which
    // holds when they are declared after it.
    ~Database() { sqlite3_close(db_); }

    // ASSERT_EQ returns from the function it stands in, so it needs a void function. A failure
    // leaves exec but does not stop the calling test.
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

    // The returned pointer owns the statement and finalizes it when it goes out of scope. The
    // length -1 lets SQLite read the text up to its terminating zero. If preparing fails the
    // pointer is null, and unique_ptr then skips the deleter.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
        return {statement, sqlite3_finalize};
    }

    // Inserts `value` under `id` through bind; false when bind refused.
    bool insert(int id, const QVAttributeValue& value) {
        auto statement = prepare("INSERT INTO t(id, v) VALUES(?, ?)");
        // SQLite counts parameters from 1. The id also goes through the bind under test, so an
        // insert exercises the int case along with the value. A refusal returns before the step,
        // and no row is stored under that id.
        if (!QVAttributeValue(id).bind(statement.get(), 1)) return false;
        if (!value.bind(statement.get(), 2)) return false;
        EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
        return true;
    }

    // typeof(v) and quote(v) of row `id`.
    std::pair<std::string, std::string> typeAndQuote(int id) {
        // typeof shows the storage class and quote the value as an SQL literal. Together they tell
        // the integer 1 from the text '1', which reading the column as text would not.
        auto statement = prepare("SELECT typeof(v), quote(v) FROM t WHERE id = ?");
        sqlite3_bind_int(statement.get(), 1, id);
        // The placeholder is no SQLite type name, so a missing row shows up as a mismatch and
        // cannot be taken for a NULL value.
        if (sqlite3_step(statement.get()) != SQLITE_ROW) return {"<no row>", ""};
        return {column(statement.get(), 0), column(statement.get(), 1)};
    }

    // Runs `sql` with the id bound to ?1 and returns the first row's statement for reading.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> select(const char* sql, int id) {
        // The statement comes back standing on its first row. Column pointers belong to it, so the
        // caller has to keep it alive while reading; that is why the tests store it in a local
        // variable.
        auto statement = prepare(sql);
        sqlite3_bind_int(statement.get(), 1, id);
        EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_ROW) << sql;
        return statement;
    }

    // SQLite gives a null pointer for SQL NULL, which becomes an empty text here. The text is
    // fetched before its byte count, because fetching may convert the value and change its length.
    // Using the count keeps bytes after an embedded zero.
    static std::string column(sqlite3_stmt* statement, int index) {
        const auto* text = sqlite3_column_text(statement, index);
        return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, index)) : "";
    }

private:
    sqlite3* db_ = nullptr;
};

// Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal. Types of 8 bytes use the
// 64-bit form and others the 32-bit one; bit_cast demands equal sizes, so a type of another width
// does not compile.
template <class T>
bool sameBits(T a, T b) {
    if constexpr (sizeof(T) == 8) return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    else return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

}  // namespace

// --- text conversions ---

TEST(StringConvert, ScalarsWriteTheirStreamText) {
    EXPECT_EQ(QVStringConvert::convert2String(true), "1");
    EXPECT_EQ(QVStringConvert::convert2String(false), "0");
    // Both character types are written as the character itself and not as its code, so 'A' gives
    // "A" and not "65".
    EXPECT_EQ(QVStringConvert::convert2String('A'), "A");
    EXPECT_EQ(QVStringConvert::convert2String(static_cast<unsigned char>('z')), "z");
    // The limits from here on cover the longest texts of their types, sign included, for example
    // 20 digits for the largest unsigned 64-bit value.
    EXPECT_EQ(QVStringConvert::convert2String(std::numeric_limits<short>::min()), "-32768");
    EXPECT_EQ(QVStringConvert::convert2String(std::numeric_limits<unsigned short>::max()), "65535");
    EXPECT_EQ(QVStringConvert::convert2String(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(QVStringConvert::convert2String(std::numeric_limits<unsigned int>::max()), "4294967295");
    EXPECT_EQ(QVStringConvert::convert2String(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(QVStringConvert::convert2String(std::numeric_limits<unsigned long long>::max()), "18446744073709551615");
}

// The text must have as few digits as still identify the value. Fixed notation is used where it is
// the shorter one: 1234567 stays as it is, while 0.00001 becomes "1e-05", five characters instead
// of seven.
TEST(StringConvert, FloatingPointWritesShortestRoundTripText) {
    struct Case {
        double value;
        const char* text;
    };
    // Some rows show how the stored value differs from the literal. Near 1.2e17 neighbouring
    // doubles are 16 apart, so 123456789012345678 is held as 123456789012345680 and printed that
    // way. The sum-like 0.30000000000000004 needs 17 digits, because "0.3" names a different
    // double.
    const Case doubles[] = {
        {3.0, "3"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1234567.0, "1234567"},
        {0.00001, "1e-05"},
        {0.30000000000000004, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789012345678.0, "123456789012345680"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : doubles) EXPECT_EQ(QVStringConvert::convert2String(c.value), c.text);

    struct FloatCase {
        float value;
        const char* text;
    };
    // A float needs fewer digits than a double: a third takes eight here and sixteen in the table
    // above. Widening to double before printing would lose this.
    const FloatCase floats[] = {
        {0.1f, "0.1"},  // shortest as a float, not the double 0.10000000149011612
        {1.1f, "1.1"},
        {3.0f, "3"},
        {16777216.0f, "16777216"},
        {1.0f / 3.0f, "0.33333334"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : floats) EXPECT_EQ(QVStringConvert::convert2String(c.value), c.text);
}

// The edge values are followed by random bit patterns, which reach extreme exponents and
// subnormals that random numbers from a plain range would hardly hit. The fixed seed gives the
// same inputs in every run, so a failure can be repeated.
TEST(StringConvert, FloatingPointTextsReadBackExactly) {
    std::mt19937_64 random(20240611);
    // Among these are the smallest subnormal 5e-324, the smallest normal 2.2250738585072014e-308,
    // negative zero and an infinity. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
    // the literal itself is already rounded to 9007199254740992.
    std::vector<double> doubles = {0.1,  0.2,   0.3,  1e-300, 5e-324, 2.2250738585072014e-308,
                                   -0.0, 1e300, 1e23, 9007199254740993.0,
                                   std::numeric_limits<double>::max(), -std::numeric_limits<double>::infinity()};
    for (int i = 0; i < 20000; ++i) {
        const double d = std::bit_cast<double>(random());
        // NaN patterns are left out because the text names no payload bits, so a bit comparison
        // could not hold. Infinities stay in the list.
        if (!std::isnan(d)) doubles.push_back(d);
    }
    for (const double d : doubles) {
        const std::string text = QVStringConvert::convert2String(d);
        // Bits are compared so that "-0" has to bring back the sign. The assertion stops at the
        // first bad value instead of reporting thousands.
        ASSERT_TRUE(sameBits(QVStringConvert::convertFromString<double>(text), d)) << text;
    }
    for (int i = 0; i < 20000; ++i) {
        const float f = std::bit_cast<float>(static_cast<uint32_t>(random()));
        if (std::isnan(f)) continue;
        const std::string text = QVStringConvert::convert2String(f);
        ASSERT_TRUE(sameBits(QVStringConvert::convertFromString<float>(text), f)) << text;
    }
    // For NaN the promise is weaker: the text must read back as some NaN, whatever its bits.
    EXPECT_TRUE(std::isnan(QVStringConvert::convertFromString<double>(
        QVStringConvert::convert2String(std::numeric_limits<double>::quiet_NaN()))));
}

TEST(StringConvert, ReadingFollowsStreamExtraction) {
    // Integers: leading space skipped, stop at the first foreign character, saturate.
    EXPECT_EQ(QVStringConvert::convertFromString<int>("  42"), 42);
    EXPECT_EQ(QVStringConvert::convertFromString<int>("12abc"), 12);
    EXPECT_EQ(QVStringConvert::convertFromString<int>("+7"), 7);
    // Reading stops at the decimal point, so the fraction is cut off and not rounded: -13.9 gives
    // -13.
    EXPECT_EQ(QVStringConvert::convertFromString<int>("-13.9"), -13);
    EXPECT_EQ(QVStringConvert::convertFromString<int>("abc"), 0);
    EXPECT_EQ(QVStringConvert::convertFromString<int>(""), 0);
    // A sign without a digit after it is no number and gives 0, and so does a second sign, as in
    // "+-5".
    EXPECT_EQ(QVStringConvert::convertFromString<int>("-"), 0);
    EXPECT_EQ(QVStringConvert::convertFromString<int>("+-5"), 0);
    // One above the largest int gives the largest int instead of wrapping to a negative number.
    // INT_MIN two lines below is in range and must come out of the normal path, so the two cases
    // guard both sides of the lower limit.
    EXPECT_EQ(QVStringConvert::convertFromString<int>("2147483648"), INT_MAX);
    EXPECT_EQ(QVStringConvert::convertFromString<int>("-2147483649"), INT_MIN);
    EXPECT_EQ(QVStringConvert::convertFromString<int>("-2147483648"), INT_MIN);
    // Narrow types saturate at their own limits. Reading 40000 as an int and then casting would
    // give -25536 instead of 32767.
    EXPECT_EQ(QVStringConvert::convertFromString<short>("40000"), SHRT_MAX);
    EXPECT_EQ(QVStringConvert::convertFromString<short>("-40000"), SHRT_MIN);
    EXPECT_EQ(QVStringConvert::convertFromString<unsigned short>("70000"), USHRT_MAX);
    EXPECT_EQ(QVStringConvert::convertFromString<unsigned int>("4294967296"), UINT_MAX);
    EXPECT_EQ(QVStringConvert::convertFromString<long long>("-9223372036854775808"), LLONG_MIN);
    EXPECT_EQ(QVStringConvert::convertFromString<long long>("99999999999999999999999"), LLONG_MAX);
    EXPECT_EQ(QVStringConvert::convertFromString<long long>("-99999999999999999999999"), LLONG_MIN);
    // The largest value and the one above it give the same result, the first by exact reading and
    // the second by saturation.
    EXPECT_EQ(QVStringConvert::convertFromString<unsigned long long>("18446744073709551615"), ULLONG_MAX);
    EXPECT_EQ(QVStringConvert::convertFromString<unsigned long long>("18446744073709551616"), ULLONG_MAX);
    // A negative text read as unsigned wraps around, as the stream does.
    EXPECT_EQ(QVStringConvert::convertFromString<unsigned int>("-1"), UINT_MAX);
    // The magnitude is read first and then negated modulo 2^64: 2^64 - 2^63 is 2^63 again. This
    // lets a column text that SQLite shows as negative return to its unsigned value.
    EXPECT_EQ(QVStringConvert::convertFromString<unsigned long long>("-9223372036854775808"), 1ULL << 63);

    // bool is read as a number.
    EXPECT_FALSE(QVStringConvert::convertFromString<bool>("0"));
    EXPECT_TRUE(QVStringConvert::convertFromString<bool>("1"));
    // Any number other than zero counts as true, including a negative one after a space. The word
    // "true" in the next line has no digits, reads as 0 and is therefore false.
    EXPECT_TRUE(QVStringConvert::convertFromString<bool>(" -5"));
    EXPECT_FALSE(QVStringConvert::convertFromString<bool>("true"));
    EXPECT_FALSE(QVStringConvert::convertFromString<bool>(""));

    // Characters: the first one that is not white space.
    EXPECT_EQ(QVStringConvert::convertFromString<char>(" \txy"), 'x');
    // With nothing but white space there is no character to take, and the result is the zero
    // character.
    EXPECT_EQ(QVStringConvert::convertFromString<char>("  "), '\0');
    EXPECT_EQ(QVStringConvert::convertFromString<unsigned char>("\xC8"), 0xC8);

    // Floating point: beyond the range gives the largest finite value, below it zero.
    EXPECT_EQ(QVStringConvert::convertFromString<double>(" 2.5x"), 2.5);
    EXPECT_EQ(QVStringConvert::convertFromString<double>("+1.5"), 1.5);
    EXPECT_EQ(QVStringConvert::convertFromString<double>(".5"), 0.5);
    EXPECT_EQ(QVStringConvert::convertFromString<double>("abc"), 0.0);
    EXPECT_EQ(QVStringConvert::convertFromString<double>(""), 0.0);
    EXPECT_EQ(QVStringConvert::convertFromString<double>("1e400"), std::numeric_limits<double>::max());
    EXPECT_EQ(QVStringConvert::convertFromString<double>("-1e400"), -std::numeric_limits<double>::max());
    // The exponent alone lies below the range, but the digits lift the value back into it:
    // 1000e-326 is 1e-323, about twice the smallest subnormal. Range must be judged by the whole
    // number and not by the written exponent.
    EXPECT_EQ(QVStringConvert::convertFromString<double>("1000e-326"), 1e-323);  // in range, as a subnormal
    EXPECT_EQ(QVStringConvert::convertFromString<double>("0.0001e-330"), 0.0);
    // A negative value too small to represent keeps its sign. Only the bit comparison can show
    // this, since -0.0 == 0.0.
    EXPECT_TRUE(sameBits(QVStringConvert::convertFromString<double>("-1e-400"), -0.0));
    // The reverse of the subnormal case: exponent 305 looks harmless, but nine digits in front
    // make it about 1.2e313, above the largest double of about 1.8e308.
    EXPECT_EQ(QVStringConvert::convertFromString<double>("123456789e305"), std::numeric_limits<double>::max());
    // The float limits apply here, although 1e39 and 1e-50 would both fit a double.
    EXPECT_EQ(QVStringConvert::convertFromString<float>("1e39"), std::numeric_limits<float>::max());
    EXPECT_EQ(QVStringConvert::convertFromString<float>("1e-50"), 0.0f);
}

// --- attribute values ---

TEST(AttributeValue, EveryKindStoresTextWritesJsonAndBindsIntoSqlite) {
    // One row states the whole life of a value: its tag, its stored text, its JSON form and what
    // SQLite holds. Text and output may differ, as for the double 3, which is stored as "3" but
    // written as 3.0 so that it stays a real number.
    struct Case {
        const char* name;
        QVAttributeValue value;
        QVAttributeValueType tag;
        std::string text;
        const char* json;
        const char* sqlType;  // nullptr: bind refuses the value
        const char* sqlQuote;
    };
    // The position in this table is the row id, and the check after the loop asks for a fixed one,
    // so adding a row before "text with NUL" shifts it. Characters go out as numbers read from
    // their text: '7' gives 7, and 'A', having no digit, gives 0. The float 0.1 arrives in SQLite
    // as 0.1 and not as the widened 0.10000000149011612.
    const std::vector<Case> cases = {
        {"bool true", QVAttributeValue(true), quorvel::ATTR_BOOL, "1", "true", "integer", "1"},
        {"bool false", QVAttributeValue(false), quorvel::ATTR_BOOL, "0", "false", "integer", "0"},
        {"char letter", QVAttributeValue('A'), quorvel::ATTR_CHAR, "A", "0", "integer", "0"},
        {"char digit", QVAttributeValue('7'), quorvel::ATTR_CHAR, "7", "7", "integer", "7"},
        {"unsigned char", QVAttributeValue(static_cast<unsigned char>('9')), quorvel::ATTR_UCHAR, "9", "9", "integer",
         "9"},
        {"short", QVAttributeValue(static_cast<short>(-32768)), quorvel::ATTR_SHORT, "-32768", "-32768", "integer",
         "-32768"},
        {"unsigned short", QVAttributeValue(static_cast<unsigned short>(65535)), quorvel::ATTR_USHORT, "65535", "65535",
         "integer", "65535"},
        {"int", QVAttributeValue(INT_MIN), quorvel::ATTR_INT, "-2147483648", "-2147483648", "integer", "-2147483648"},
        {"unsigned int above int range", QVAttributeValue(3000000000U), quorvel::ATTR_UINT, "3000000000", "3000000000",
         "integer", "3000000000"},
        {"unsigned int max", QVAttributeValue(UINT_MAX), quorvel::ATTR_UINT, "4294967295", "4294967295", "integer",
         "4294967295"},
        {"long long", QVAttributeValue(LLONG_MIN), quorvel::ATTR_INT64, "-9223372036854775808",
         "-9223372036854775808", "integer", "-9223372036854775808"},
        {"int64_t", QVAttributeValue(int64_t{1} << 40), quorvel::ATTR_INT64, "1099511627776", "1099511627776",
         "integer", "1099511627776"},
        // Unsigned 64-bit values beyond the signed range are stored with the same bits.
        {"unsigned long long max", QVAttributeValue(ULLONG_MAX), quorvel::ATTR_UINT64, "18446744073709551615",
         "18446744073709551615", "integer", "-1"},
        {"unsigned long long 2^63", QVAttributeValue(1ULL << 63), quorvel::ATTR_UINT64, "9223372036854775808",
         "9223372036854775808", "integer", "-9223372036854775808"},
        {"uint64_t", QVAttributeValue(uint64_t{42}), quorvel::ATTR_UINT64, "42", "42", "integer", "42"},
        {"float", QVAttributeValue(0.1f), quorvel::ATTR_FLOAT, "0.1", "0.1", "real", "0.1"},
        {"float whole", QVAttributeValue(3.0f), quorvel::ATTR_FLOAT, "3", "3.0", "real", "3.0"},
        {"double whole", QVAttributeValue(3.0), quorvel::ATTR_DOUBLE, "3", "3.0", "real", "3.0"},
        {"double zero", QVAttributeValue(0.0), quorvel::ATTR_DOUBLE, "0", "0.0", "real", "0.0"},
        {"double seven digits", QVAttributeValue(1234567.0), quorvel::ATTR_DOUBLE, "1234567", "1234567.0", "real",
         "1234567.0"},
        // SQLite quotes a real that 15 digits cannot show with 21 significant digits.
        {"double sixteen digits", QVAttributeValue(1.0 / 3.0), quorvel::ATTR_DOUBLE, "0.3333333333333333",
         "0.3333333333333333", "real", "3.33333333333333314829e-01"},
        {"double small", QVAttributeValue(0.00001), quorvel::ATTR_DOUBLE, "1e-05", "0.00001", "real", "1.0e-05"},
        {"double large", QVAttributeValue(-1.5e300), quorvel::ATTR_DOUBLE, "-1.5e+300", "-1.5e300", "real",
         "-1.5e+300"},
        {"text", QVAttributeValue(std::string("abc")), quorvel::ATTR_STRING, "abc", "\"abc\"", "text", "'abc'"},
        {"C text", QVAttributeValue("x'y"), quorvel::ATTR_STRING, "x'y", "\"x'y\"", "text", "'x''y'"},
        {"text with controls", QVAttributeValue(std::string("a\"b\n\\")), quorvel::ATTR_STRING, "a\"b\n\\",
         "\"a\\\"b\\n\\\\\"", "text", "'a\"b\n\\'"},
        // JSON keeps the whole text (the zero escaped); SQLite's quote() shows the text up to it.
        {"text with NUL", QVAttributeValue(std::string("ab\0cd", 5)), quorvel::ATTR_STRING, std::string("ab\0cd", 5),
         "\"ab\\u0000cd\"", "text", "'ab'"},
        {"empty text", QVAttributeValue(std::string()), quorvel::ATTR_STRING, "", "\"\"", "text", "''"},
        {"list", QVAttributeValue(std::vector<std::string>{"a", "b"}), quorvel::ATTR_STRVECTOR, "", "[\"a\",\"b\"]",
         nullptr, nullptr},
        {"empty list", QVAttributeValue(std::vector<std::string>{}), quorvel::ATTR_STRVECTOR, "", "[]", nullptr,
         nullptr},
        {"JSON text", QVAttributeValue(QVJsonString("{\"k\":1}")), quorvel::ATTR_JSONSTRING, "{\"k\":1}",
         "\"{\\\"k\\\":1}\"", "text", "'{\"k\":1}'"},
        {"null", QVAttributeValue(), quorvel::ATTR_NULLOBJ, "", "null", "null", "NULL"},
    };

    Database db;
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The id advances even for a value that bind refuses, which keeps ids equal to table
        // positions.
        ++id;
        EXPECT_EQ(c.value.type(), c.tag);
        EXPECT_EQ(c.value.value<std::string>(), c.text);
        EXPECT_EQ(toJson(c.value), c.json);
        // A row without an SQL type expects a refusal. The loop then moves on, as no row was
        // stored to be read.
        EXPECT_EQ(db.insert(id, c.value), c.sqlType != nullptr);
        if (c.sqlType == nullptr) continue;
        const auto [type, quoted] = db.typeAndQuote(id);
        EXPECT_EQ(type, c.sqlType);
        EXPECT_EQ(quoted, c.sqlQuote);
    }

    // The bound text keeps its full length, NUL included.
    const auto nulRow = db.select("SELECT hex(v) FROM t WHERE id = ?", 27);
    // Id 27 is the position of "text with NUL" in the table. The hex text lists five bytes, 61 62
    // 00 63 64, so the bytes after the zero were stored too, although quote() shows only 'ab'.
    EXPECT_EQ(Database::column(nulRow.get(), 0), "6162006364");
}

// SQLite integers are signed, so the upper half of the unsigned range is stored as negative
// numbers with the same bits. The values sit on both sides of 2^31, 2^32 and 2^63, where a detour
// through a narrower or signed type would change them.
TEST(AttributeValue, UnsignedValuesRoundTripExactlyThroughSqliteAndJson) {
    const std::vector<unsigned long long> values = {0,
                                                    1,
                                                    2147483647ULL,
                                                    2147483648ULL,
                                                    4294967295ULL,
                                                    4294967296ULL,
                                                    9223372036854775807ULL,
                                                    9223372036854775808ULL,
                                                    12345678901234567890ULL,
                                                    18446744073709551614ULL,
                                                    18446744073709551615ULL};
    Database db;
    // One transaction around the loop spares SQLite a separate commit for each insert.
    db.exec("BEGIN");
    int id = 0;
    for (const unsigned long long v : values) {
        SCOPED_TRACE(v);
        const QVAttributeValue value(v);
        ASSERT_TRUE(db.insert(++id, value));
        const auto row = db.select("SELECT typeof(v), v FROM t WHERE id = ?", id);
        EXPECT_EQ(Database::column(row.get(), 0), "integer");
        // Casting the signed column back to unsigned restores the value: the largest one is stored
        // as -1, and -1 modulo 2^64 is 18446744073709551615.
        EXPECT_EQ(static_cast<unsigned long long>(sqlite3_column_int64(row.get(), 1)), v);
        // The column's text (negative above the signed range) reads back as the same unsigned value.
        EXPECT_EQ(QVAttributeValue(Database::column(row.get(), 1)).value<unsigned long long>(), v);

        rapidjson::Document document;
        document.Parse(toJson(value).c_str());
        // The assertion has to come before GetUint64, which requires a number of that kind.
        // RapidJSON answers true for small non-negative integers as well, so it suits the whole
        // list.
        ASSERT_TRUE(document.IsUint64());
        EXPECT_EQ(document.GetUint64(), v);

        // Values that fit 32 bits are also tried as unsigned int. They take a further id, which is
        // why the counter is raised at each insert and not once per round.
        if (v <= UINT_MAX) {
            const QVAttributeValue narrow(static_cast<unsigned int>(v));
            ASSERT_TRUE(db.insert(++id, narrow));
            const auto narrowRow = db.select("SELECT v FROM t WHERE id = ?", id);
            // Here the column must hold the positive number itself: 4294967295 fits a signed
            // 64-bit integer and must not turn into -1 on the way through a 32-bit int.
            EXPECT_EQ(sqlite3_column_int64(narrowRow.get(), 0), static_cast<sqlite3_int64>(v));
            EXPECT_EQ(toJson(narrow), std::to_string(v));
        }
    }
    db.exec("COMMIT");
}

// The stored text, the JSON number and the SQLite real must each give back the same bits. Fixed
// edge values come first, and seeded random bit patterns fill both lists up to 1500 entries.
TEST(AttributeValue, FloatingPointValuesRoundTripExactlyThroughSqliteAndJson) {
    std::mt19937_64 random(7);
    std::vector<double> doubles = {0.1, 1.0 / 3.0, 0.30000000000000004, 1e-300, 5e-324, 1e300,
                                   std::numeric_limits<double>::max(), 9007199254740993.0};
    std::vector<float> floats = {0.1f, 1.1f, 1.0f / 3.0f, std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(), 16777217.0f};
    while (doubles.size() < 1500) {
        const double d = std::bit_cast<double>(random());
        // Infinities and NaN are skipped since JSON has no number for them; the infinities are
        // checked separately at the end.
        if (std::isfinite(d)) doubles.push_back(d);
    }
    while (floats.size() < 1500) {
        const float f = std::bit_cast<float>(static_cast<uint32_t>(random()));
        if (std::isfinite(f)) floats.push_back(f);
    }

    // The full precision flag is needed because RapidJSON's default parsing may be off in the last
    // bits, which would fail the comparison through the parser's doing. IsDouble also requires
    // whole numbers to carry a fraction or exponent. The NaN returned otherwise cannot match a
    // finite value, so the caller's check fails as well.
    const auto jsonNumber = [](const QVAttributeValue& value) {
        rapidjson::Document document;
        document.Parse<rapidjson::kParseFullPrecisionFlag>(toJson(value).c_str());
        EXPECT_TRUE(document.IsDouble()) << toJson(value);
        return document.IsDouble() ? document.GetDouble() : std::nan("");
    };

    Database db;
    db.exec("BEGIN");
    int id = 0;
    for (const double d : doubles) {
        const QVAttributeValue value(d);
        ASSERT_TRUE(sameBits(value.value<double>(), d)) << value.value<std::string>();
        ASSERT_TRUE(sameBits(jsonNumber(value), d)) << toJson(value);
        ASSERT_TRUE(db.insert(++id, value));
        const auto row = db.select("SELECT v FROM t WHERE id = ?", id);
        ASSERT_TRUE(sameBits(sqlite3_column_double(row.get(), 0), d)) << value.value<std::string>();
    }
    for (const float f : floats) {
        const QVAttributeValue value(f);
        ASSERT_TRUE(sameBits(value.value<float>(), f)) << value.value<std::string>();
        // The parser returns a double, so it is narrowed before the comparison. For 0.1f the text
        // 0.1 parses to the double 0.1, which differs from the widened float but narrows to the
        // same 0.1f. The SQLite column below is narrowed for the same reason.
        ASSERT_TRUE(sameBits(static_cast<float>(jsonNumber(value)), f)) << toJson(value);
        ASSERT_TRUE(db.insert(++id, value));
        const auto row = db.select("SELECT v FROM t WHERE id = ?", id);
        ASSERT_TRUE(sameBits(static_cast<float>(sqlite3_column_double(row.get(), 0)), f))
            << value.value<std::string>();
    }
    db.exec("COMMIT");

    // JSON has no infinity: such a value is written as null, keeping the document valid.
    EXPECT_EQ(toJson(QVAttributeValue(std::numeric_limits<double>::infinity())), "null");
    // A float infinity takes the same way out as a double one, whatever its sign.
    EXPECT_EQ(toJson(QVAttributeValue(-std::numeric_limits<float>::infinity())), "null");
}

// is<> asks about the tag, value<> converts the text. A caller can therefore read a text attribute
// as a number without a matching tag, and gets 0 or false where the text does not begin with a
// number.
TEST(AttributeValue, ValueReadsTheTextWhateverTheTag) {
    const QVAttributeValue text(std::string("42"));
    EXPECT_TRUE(text.is<std::string>());
    EXPECT_FALSE(text.is<int>());
    EXPECT_EQ(text.value<int>(), 42);
    EXPECT_EQ(text.value<double>(), 42.0);
    EXPECT_TRUE(text.value<bool>());

    const QVAttributeValue mixed("12abc");
    EXPECT_EQ(mixed.value<int>(), 12);
    const QVAttributeValue word("abc");
    EXPECT_EQ(word.value<int>(), 0);
    EXPECT_FALSE(word.value<bool>());
    // Plain text can also be taken as a QVJsonString. The text is passed on as it is and not
    // checked for being JSON: "abc" is none.
    EXPECT_EQ(word.value<QVJsonString>().get(), "abc");

    const QVAttributeValue truth(true);
    EXPECT_TRUE(truth.is<bool>());
    // true is stored as "1", so it reads as the number 1. Storing the word "true" would read as 0.
    EXPECT_EQ(truth.value<int>(), 1);

    const QVAttributeValue letter('A');
    EXPECT_EQ(letter.value<char>(), 'A');
    // The same text gives two answers: as a char it is the letter, as an int it is 0, because "A"
    // holds no digits. The character code 65 does not appear.
    EXPECT_EQ(letter.value<int>(), 0);

    // A float stored with its shortest text keeps the value itself, not 6 digits of it.
    const QVAttributeValue big(1234567.0);
    EXPECT_EQ(big.value<double>(), 1234567.0);
    const QVAttributeValue precise(0.123456789f);
    EXPECT_EQ(precise.value<float>(), 0.123456789f);

    // Every kind answers is<> for its own tag only.
    const QVAttributeValue values[] = {QVAttributeValue(true),
                                       QVAttributeValue('c'),
                                       QVAttributeValue(static_cast<unsigned char>('c')),
                                       QVAttributeValue(static_cast<short>(1)),
                                       QVAttributeValue(static_cast<unsigned short>(1)),
                                       QVAttributeValue(1),
                                       QVAttributeValue(1U),
                                       QVAttributeValue(1LL),
                                       QVAttributeValue(1ULL),
                                       QVAttributeValue(1.0f),
                                       QVAttributeValue(1.0),
                                       QVAttributeValue("s"),
                                       QVAttributeValue(std::vector<std::string>{}),
                                       QVAttributeValue(QVJsonString("{}")),
                                       QVAttributeValue()};
    // The tag serves as an index into the array above, so its values must stand in the order of
    // the enumeration; the type check shows when they do not. A new tag needs a value at the same
    // position.
    for (int tag = 0; tag <= quorvel::ATTR_NULLOBJ; ++tag) {
        const auto& v = values[tag];
        SCOPED_TRACE(tag);
        EXPECT_EQ(v.type(), tag);
        // There are 14 answers for 15 tags. The null value has no type to ask for, so in its round
        // `other` never reaches the tag and each answer has to be false.
        const bool answers[] = {v.is<bool>(),
                                v.is<char>(),
                                v.is<unsigned char>(),
                                v.is<short>(),
                                v.is<unsigned short>(),
                                v.is<int>(),
                                v.is<unsigned int>(),
                                v.is<long long>(),
                                v.is<unsigned long long>(),
                                v.is<float>(),
                                v.is<double>(),
                                v.is<std::string>(),
                                v.is<std::vector<std::string>>(),
                                v.is<QVJsonString>()};
        for (int other = 0; other < static_cast<int>(std::size(answers)); ++other)
            EXPECT_EQ(answers[other], other == tag) << "is<> of tag " << other;
    }
}

// The list is kept apart from tag and text. Setting a scalar or a text changes those two and
// leaves the list, while setting a list replaces it and clears the text. The steps work on one
// object, so each starts from what the previous one left.
TEST(AttributeValue, SetValueKeepsOrReplacesTheList) {
    QVAttributeValue value(std::vector<std::string>{"a", "b"});
    value.setValue<int>(7);
    EXPECT_EQ(value.type(), quorvel::ATTR_INT);
    EXPECT_EQ(value.value<std::string>(), "7");
    // The tag now says int, yet the old list can still be read. Code that wants to know whether a
    // value is a list has to ask the tag and not look at the list.
    EXPECT_EQ(value.value<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));

    value.setValue("text");
    EXPECT_EQ(value.type(), quorvel::ATTR_STRING);
    EXPECT_EQ(value.value<std::string>(), "text");
    EXPECT_EQ(value.value<std::vector<std::string>>().size(), 2u);

    value.setValue(std::vector<std::string>{"c"});
    EXPECT_EQ(value.type(), quorvel::ATTR_STRVECTOR);
    // The earlier "text" must be gone, or the value would carry a text that has nothing to do with
    // its new list.
    EXPECT_EQ(value.value<std::string>(), "");
    EXPECT_EQ(value.value<std::vector<std::string>>(), std::vector<std::string>{"c"});

    value.setValue<QVJsonString>(QVJsonString("[1]"));
    EXPECT_EQ(value.type(), quorvel::ATTR_JSONSTRING);
    EXPECT_EQ(value.value<QVJsonString>().get(), "[1]");

    value.setValue<double>(2.5);
    EXPECT_EQ(value.type(), quorvel::ATTR_DOUBLE);
    EXPECT_EQ(value.value<std::string>(), "2.5");

    // A null C string is accepted and becomes an empty text with the string tag, not the null tag.
    // The cast picks the overload for C strings, since a bare nullptr does not name one.
    value.setValue(static_cast<const char*>(nullptr));
    EXPECT_EQ(value.type(), quorvel::ATTR_STRING);
    EXPECT_EQ(value.value<std::string>(), "");

    // Copies carry text, tag and list and are independent afterwards.
    QVAttributeValue original(std::vector<std::string>{"x"});
    // The object now holds all three parts at once, a list, a tag and a text that do not belong
    // together, so a copy that lost one of them would be noticed.
    original.setValue<unsigned long long>(ULLONG_MAX);
    QVAttributeValue copy(original);
    QVAttributeValue assigned;
    assigned = original;
    // The original is changed after both the copy construction and the assignment. If either
    // shared state with it, the loop would find a bool instead of the large number.
    original.setValue<bool>(false);
    for (const auto* v : {&copy, &assigned}) {
        EXPECT_EQ(v->type(), quorvel::ATTR_UINT64);
        EXPECT_EQ(v->value<unsigned long long>(), ULLONG_MAX);
        EXPECT_EQ(v->value<std::vector<std::string>>(), std::vector<std::string>{"x"});
    }
}

TEST(AttributeValue, RefusesMissingWriterStatementAndBadIndex) {
    Database db;
    // The statement has two parameters, so 1 and 2 are the valid indexes, and 0 and 3 lie just
    // outside. It is never executed, which allows the loop to bind the same parameter again and
    // again.
    auto statement = db.prepare("INSERT INTO t(id, v) VALUES(?, ?)");
    const QVAttributeValue kinds[] = {QVAttributeValue(true), QVAttributeValue('c'), QVAttributeValue(1),
                                      QVAttributeValue(1U),   QVAttributeValue(1LL), QVAttributeValue(1ULL),
                                      QVAttributeValue(1.5),  QVAttributeValue("s"), QVAttributeValue(QVJsonString("{}")),
                                      QVAttributeValue()};
    for (const auto& v : kinds) {
        SCOPED_TRACE(v.type());
        EXPECT_FALSE(v.write(nullptr));
        EXPECT_FALSE(v.bind(nullptr, 1));
        EXPECT_FALSE(v.bind(statement.get(), 0));
        EXPECT_FALSE(v.bind(statement.get(), 3));
        // The valid bind comes last and shows that the refusals before it were due to the
        // arguments, and that they left the statement usable.
        EXPECT_TRUE(v.bind(statement.get(), 2));
    }
    // A list is refused at a valid index too, since it has no SQL form; here the cause is the kind
    // of value and not the call.
    EXPECT_FALSE(QVAttributeValue(std::vector<std::string>{"a"}).bind(statement.get(), 2));
}

// The text can be replaced from a C string, a std::string or another QVJsonString, and it is held
// without being parsed; a new object starts with an empty text.
TEST(JsonString, HoldsAndReplacesItsText) {
    QVJsonString json;
    EXPECT_EQ(json.get(), "");
    json = "{\"a\":1}";
    EXPECT_EQ(json.get(), "{\"a\":1}");
    json = std::string("[]");
    QVJsonString copy(json);
    // The source is replaced after the copy was made, so the copy must still read "[]" and may not
    // follow the change.
    json = QVJsonString("null");
    EXPECT_EQ(copy.get(), "[]");
    EXPECT_EQ(json.get(), "null");
}
