/*
 * Checks the text, dictionary and path helpers and the device config wrapper, mostly with tables
 * of inputs and expected results. The work and home paths are static state of QVStringUtil, so
 * tests that need them set them first, and the fixture clears the work path again. The buffer
 * folder is derived from the work path, and cache files are created inside it.
 */
#include "api/QVDeviceConfigSeam.h"
#include "api/Helper/Util/QVDictionaryUtil.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVDeviceConfig.h"
#include "src/core/qvconfigmanager.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

using quorvel::platform::QVValue;

TEST(QVStringUtil, AppKeyAndTexts) {
    // The rule is exactly one "#", wherever it stands. The parts around it may be missing, so "#"
    // passes while "a#b#c" and "##" fail.
    const std::pair<const char*, bool> appKeys[] = {
        {"org#app", true}, {"org#", true}, {"#", true}, {"#app", true},
        {"orgapp", false}, {"a#b#c", false}, {"", false}, {"##", false},
    };
    for (const auto& [text, expected] : appKeys) EXPECT_EQ(QVStringUtil::isAppkey(text), expected) << text;

    EXPECT_EQ(QVStringUtil::toStdString(QVValue()), "");
    EXPECT_EQ(QVStringUtil::toStdString(QVValue("t\xc3\xa9xt")), "t\xc3\xa9xt");
    // Only string values are converted here: a number does not become "4", whereas the dictionary
    // getter below does turn 42 into "42".
    EXPECT_EQ(QVStringUtil::toStdString(QVValue::int32(4)), "");
    EXPECT_EQ(QVStringUtil::charToStdString(nullptr), "");
    EXPECT_EQ(QVStringUtil::charToStdString("abc"), "abc");
    // Valid UTF-8 passes unchanged, four-byte characters included. One malformed sequence voids
    // the whole text: the good start "cut " is not kept either.
    const std::pair<std::string, std::string> conversions[] = {
        {"plain", "plain"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"cut \xe2\x82", ""},
        {"\xc0\xaf", ""},          // overlong form
        {"\xed\xa0\x80", ""},      // a lone surrogate
        {"\xf4\x90\x80\x80", ""},  // beyond U+10FFFF
        {"\xff", ""},
    };
    for (const auto& [in, out] : conversions) EXPECT_EQ(QVStringUtil::stdToNSString(in), out) << in;

    EXPECT_EQ(QVStringUtil::trimWhiteSpace(" \t\r\n user \n"), "user");
    // Trimming knows Unicode spaces too: U+00A0 and U+3000 in front and U+2028 at the end go,
    // while the spaces between the words stay.
    EXPECT_EQ(QVStringUtil::trimWhiteSpace("\xc2\xa0\xe3\x80\x80name with space\xe2\x80\xa8"), "name with space");
    EXPECT_EQ(QVStringUtil::trimWhiteSpace(" \n "), "");
}

TEST(QVDictionaryUtil, GettersTable) {
    QVDictionary d;
    d["text"] = QVValue("  -12abc");
    d["plus"] = QVValue("+7.5e2xyz");
    d["empty"] = QVValue("");
    d["big"] = QVValue("99999999999999999999");
    d["int"] = QVValue::int32(42);
    d["double"] = QVValue::float64(-3.75);
    d["huge"] = QVValue::int64(4294967297LL);
    d["bool"] = QVValue::boolean(true);
    d["null"] = QVValue();
    d["array"] = QVValue(QVValue::Array{QVValue("x")});
    d["dict"] = QVValue(QVDictionary{});
    struct Case {
        const char* key;
        std::string text;
        int64_t integer;
        int32_t int32;
        double real;
    };
    // Text is read as far as it forms a number: "+7.5e2xyz" is 7 as an integer, which stops at the
    // point, but 750 as a double. Text beyond the range is held at the type's limit, while a
    // stored number is cut to 32 bits: 4294967297 is 2^32 + 1, so the int getter gives 1.
    const Case cases[] = {
        {"text", "  -12abc", -12, -12, -12},
        {"plus", "+7.5e2xyz", 7, 7, 750},
        {"empty", "", 0, 0, 0},
        {"big", "99999999999999999999", INT64_MAX, INT32_MAX, 1e20},
        {"int", "42", 42, 42, 42},
        {"double", "-3.75", -3, -3, -3.75},
        {"huge", "4294967297", 4294967297LL, 1, 4294967297.0},
        {"bool", "1", 1, 1, 1},
        {"null", "", 0, 0, 0},
        {"array", "", 0, 0, 0},
        {"dict", "", 0, 0, 0},
        {"missing", "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVDictionaryUtil::dictionarySafeStringValueForKey(d, c.key), c.text) << c.key;
        EXPECT_EQ(QVDictionaryUtil::dictionarySafeIntegerValueForKey(d, c.key), c.integer) << c.key;
        EXPECT_EQ(QVDictionaryUtil::dictionarySafeLongLongValueForKey(d, c.key), c.integer) << c.key;
        EXPECT_EQ(QVDictionaryUtil::dictionarySafeIntValueForKey(d, c.key), c.int32) << c.key;
        EXPECT_DOUBLE_EQ(QVDictionaryUtil::dictionarySafeDoubleValueForKey(d, c.key), c.real) << c.key;
    }
    // A stored null and a missing key both give nullptr, so a caller cannot tell them apart.
    EXPECT_EQ(QVDictionaryUtil::dictionarySafeObjectForKey(d, "null"), nullptr);
    EXPECT_EQ(QVDictionaryUtil::dictionarySafeObjectForKey(d, "missing"), nullptr);
    ASSERT_NE(QVDictionaryUtil::dictionarySafeObjectForKey(d, "array"), nullptr);
    EXPECT_TRUE(QVDictionaryUtil::dictionarySafeObjectForKey(d, "array")->isArray());
}

namespace {

class BufferFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array, and root_
        // can be taken only after the call.
        char pattern[] = "/tmp/qvbufferXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        QVStringUtil::setWorkPath(root_ + "/Documents/LumatrineSDK");
        QVStringUtil::setHomePath("/home/now");
    }
    void TearDown() override {
        std::system(("rm -rf '" + root_ + "'").c_str());
        // The static path outlives the fixture; without this a later test would still point into
        // the removed folder.
        QVStringUtil::setWorkPath("");
    }
    std::string root_;
};

}  // namespace

TEST_F(BufferFolderTest, CachePathsAreUniqueAcrossThreads) {
    const std::string folder = QVStringUtil::dataBufferPath();
    EXPECT_EQ(folder, root_ + "/Documents/LumatrineSDK/chatbuffer");
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    constexpr int kThreads = 4, kEach = 50;
    // Each thread appends only to its own inner vector, and the outer one keeps its size, so no
    // lock is needed. The lists are read after the join.
    std::vector<std::vector<std::string>> paths(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) paths[t].push_back(QVStringUtil::cacheFilePath(i % 2 == 0));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> unique;
    // Allows an optional "thumb_", 13 digits and an optional numeric suffix, as in
    // "thumb_1700000000000_2".
    const std::regex name(R"((thumb_)?\d{13}(_\d+)?)");
    for (const auto& list : paths) {
        for (const auto& path : list) {
            unique.insert(path);
            // This check must stop the test: substr below throws when the path is shorter than the
            // folder prefix.
            ASSERT_EQ(path.rfind(folder + "/", 0), 0u) << path;
            EXPECT_TRUE(std::regex_match(path.substr(folder.size() + 1), name)) << path;
            // The file itself must exist already, so cacheFilePath has to create it and not merely
            // name it.
            ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(BufferFolderTest, ResetLocalPath) {
    const std::string work = QVStringUtil::workPath();
    // A path containing the current work folder is kept, even with other text in front. That check
    // has to come first, since the work folder itself contains "/Documents/" and would be
    // rewritten. Otherwise the part before Documents or Library becomes the home path, counting
    // from the last "/Documents/": "/a/Documents/b/Documents/c" loses "b" as well.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {work + "/chatbuffer/1", work + "/chatbuffer/1"},
        {"/var/old/" + work + "/x", "/var/old/" + work + "/x"},
        {"/home/before/data/Documents/LumatrineSDK/u/f.jpg", "/home/now/Documents/LumatrineSDK/u/f.jpg"},
        {"/a/Documents/b/Documents/c", "/home/now/Documents/c"},
        {"/old/home/Library/Caches/x.png", "/home/now/Library/Caches/x.png"},
        {"/elsewhere/file", "/elsewhere/file"},
        {"relative/Documents", "relative/Documents"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QVStringUtil::resetLocalPath(in), out) << in;
}

TEST(QVDeviceConfig, ReadsTheCoreRecord) {
    auto record = std::make_shared<quorvel::QVDeviceInfo>(quorvel::QVDeviceInfo{"ios_1", "uuid-1", ""});
    auto config = qvsdk::QVDeviceConfigSeam::initWithCorePtr(record);
    EXPECT_EQ(config->resource(), "ios_1");
    EXPECT_EQ(config->deviceUUID(), "uuid-1");
    EXPECT_EQ(config->deviceName(), "");
    // A null record is allowed: the getter has to answer without reading through the pointer.
    auto empty = qvsdk::QVDeviceConfigSeam::initWithCorePtr(nullptr);
    EXPECT_EQ(empty->resource(), "");
}

// Sets the path itself, so the result does not depend on which test ran before. Without a work
// folder there must be no path at all, not one such as "/chatbuffer" at the root.
TEST(QVStringUtilBuffer, NoWorkFolderGivesNoPath) {
    QVStringUtil::setWorkPath("");
    EXPECT_EQ(QVStringUtil::dataBufferPath(), "");
    EXPECT_EQ(QVStringUtil::cacheFilePath(false), "");
}
