/*
 * Exercises the configuration manager against real config.json files, from loading and typed reads
 * to saving, and then its answers about options, paths, login and encryption. ConfigTestEnv
 * supplies the folders, the options record, the database and the manager. A test that needs a file
 * writes it before init(), because that is when the manager loads. Where a value must be shown to
 * come from disk, a second manager is built over the same database and options, since it shares no
 * memory of the first one's entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "tests/support/config_test_env.h"

namespace quorvel {
namespace {

using test::ConfigTestEnv;
using test::readFile;
using test::writeFile;

TEST(ConfigManager, CopiesTheResourceFileIntoTheWorkFolderAndKeepsUsingTheCopy) {
    ConfigTestEnv env;
    // Only the resource folder gets a file here, so the work folder's copy checked below must have
    // been made by init().
    ASSERT_TRUE(writeFile(env.resourcePath + "/config.json", R"({"from": "resource", "n": 3})"));
    env.init();
    std::string from;
    int n = 0;
    EXPECT_TRUE(env.manager->getConfig<std::string>("from", from));
    EXPECT_EQ(from, "resource");
    EXPECT_TRUE(env.manager->getConfig<int>("n", n));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(readFile(env.workPath + "/config.json"), R"({"from": "resource", "n": 3})");
    struct stat st {};
    ASSERT_EQ(::stat((env.workPath + "/config.json").c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next start reads the work folder's copy, not the resource file.
    ASSERT_TRUE(writeFile(env.resourcePath + "/config.json", R"({"from": "changed"})"));
    // Had the resource file won, this manager would answer "changed".
    auto second = std::make_shared<QVConfigManager>(env.database, nullptr);
    second->init(env.configs);
    EXPECT_TRUE(second->getConfig<std::string>("from", from));
    EXPECT_EQ(from, "resource");
}

TEST(ConfigManager, LoadsStringsBoolsIntsAndDoublesAndSkipsOtherKinds) {
    ConfigTestEnv env;
    // The number under "f" is valid JSON but exceeds the 32-bit int maximum of 2147483647, so the
    // loader skips it along with null, the array and the object. "i" has an exponent and loads as
    // the double 200.
    ASSERT_TRUE(writeFile(env.workPath + "/config.json",
                          R"({"a": 1, "b": 1.5, "c": "x", "d": true, "e": null, "f": 5000000000,
                              "g": [1], "h": {"k": 1}, "i": 2e2})"));
    env.init();
    int a = 0;
    double b = 0;
    std::string c;
    bool d = false;
    double i = 0;
    ASSERT_TRUE(env.manager->getConfig<int>("a", a));
    ASSERT_TRUE(env.manager->getConfig<double>("b", b));
    ASSERT_TRUE(env.manager->getConfig<std::string>("c", c));
    ASSERT_TRUE(env.manager->getConfig<bool>("d", d));
    ASSERT_TRUE(env.manager->getConfig<double>("i", i));
    EXPECT_EQ(a, 1);
    EXPECT_DOUBLE_EQ(b, 1.5);
    EXPECT_EQ(c, "x");
    EXPECT_TRUE(d);
    EXPECT_DOUBLE_EQ(i, 200.0);
    for (const char* skipped : {"e", "f", "g", "h"}) {
        // A failed lookup must leave the caller's variable alone, so callers can preset a default
        // and ignore the result.
        std::string v = "unchanged";
        EXPECT_FALSE(env.manager->getConfig<std::string>(skipped, v)) << skipped;
        EXPECT_EQ(v, "unchanged");
    }
    // Stored as text "12", read as int: the attribute value converts.
    env.manager->setConfig<std::string>("twelve", "12");
    int twelve = 0;
    EXPECT_TRUE(env.manager->getConfig<int>("twelve", twelve));
    EXPECT_EQ(twelve, 12);
}

TEST(ConfigManager, AFileThatIsNotAnObjectIsIgnoredAndTheServerListStillExists) {
    // In turn: valid JSON of the wrong kind, a syntax error, a bare string and an empty file. Each
    // gets its own environment, so no entry or file carries over.
    for (const char* text : {"[1, 2, 3]", "{broken", "\"just text\"", ""}) {
        ConfigTestEnv env;
        ASSERT_TRUE(writeFile(env.workPath + "/config.json", text));
        env.init();
        std::string v;
        EXPECT_FALSE(env.manager->getConfig<std::string>(KEY_DNS_TIME, v)) << text;
        EXPECT_NE(env.manager->getDNSManager(), nullptr) << text;
    }
    ConfigTestEnv none;  // no file anywhere
    none.init();
    EXPECT_NE(none.manager->getDNSManager(), nullptr);
}

TEST(ConfigManager, SavesEveryEntryAsJsonThatAnIndependentToolReads) {
    ConfigTestEnv env;
    ASSERT_TRUE(writeFile(env.workPath + "/config.json", R"({"keep": "me", "n": 7, "ratio": 0.25, "on": false})"));
    env.init();
    env.manager->setConfig<std::string>(KEY_DNS_TIME, "1700000000000");
    env.manager->setConfig<long long>("big", 5000000000LL);
    // Holds a double quote and a line break, both of which JSON must escape. The saved text has to
    // read a\"b\nc, with the backslashes written out.
    env.manager->setConfig<std::string>("quote", "a\"b\nc");
    env.manager->saveConfigs();

    const std::string path = env.workPath + "/config.json";
    std::string out;
    // Needs python3 on the machine. Sorting the keys makes this comparison independent of the
    // file's own order, which is checked separately below. The time stays in quotes in the result
    // because it was set as a string, although it looks like a number.
    ASSERT_EQ(test::runCommand("python3 -m json.tool --sort-keys " + path, &out), 0);
    EXPECT_EQ(out,
              "{\n"
              "    \"big\": 5000000000,\n"
              "    \"dns_time\": \"1700000000000\",\n"
              "    \"keep\": \"me\",\n"
              "    \"n\": 7,\n"
              "    \"on\": false,\n"
              "    \"quote\": \"a\\\"b\\nc\",\n"
              "    \"ratio\": 0.25\n"
              "}\n");
    // Pretty-printed, four spaces, keys in byte order.
    const std::string text = readFile(path);
    // rfind with position 0 is a starts-with test. "big" was added after the loaded keys and still
    // comes first, so the order is by key and not by insertion.
    EXPECT_EQ(text.rfind("{\n    \"big\": 5000000000,\n    \"dns_time\": \"1700000000000\",", 0), 0u) << text;

    // onDestroy saves too; a second manager loads what was written.
    env.manager->setConfig<int>("n", 8);
    // The file still holds 7 from the explicit save, so the 8 read below can only have been
    // written by this call.
    env.manager->onDestroy();
    auto again = std::make_shared<QVConfigManager>(env.database, nullptr);
    again->init(env.configs);
    int n = 0;
    std::string dnsTime;
    EXPECT_TRUE(again->getConfig<int>("n", n));
    EXPECT_EQ(n, 8);
    EXPECT_TRUE(again->getConfig<std::string>(KEY_DNS_TIME, dnsTime));
    EXPECT_EQ(dnsTime, "1700000000000");
}

TEST(ConfigManager, SetConfigChangesTheSharedValueInPlace) {
    ConfigTestEnv env;
    env.init();
    env.manager->setConfig<int>("k", 1);
    env.manager->setConfig<std::string>("k", "two");
    std::string v;
    int asInt = -1;
    EXPECT_TRUE(env.manager->getConfig<std::string>("k", v));
    EXPECT_EQ(v, "two");
    EXPECT_TRUE(env.manager->getConfig<int>("k", asInt));
    // "two" is no number, yet the read succeeds and overwrites the -1 with 0. A true result
    // therefore means that the key exists, not that its text converted; only a missing key gives
    // false.
    EXPECT_EQ(asInt, 0);
    env.manager->removeConfig("k");
    EXPECT_FALSE(env.manager->getConfig<std::string>("k", v));
}

TEST(ConfigManager, RecordQuestionsFallBackToTheDefaults) {
    ConfigTestEnv env;
    env.init();
    auto& m = *env.manager;
    EXPECT_EQ(m.sdkVersion(), "3.2.0");
    EXPECT_EQ(m.clientResource(), "mobile");
    EXPECT_EQ(m.chatDomain(), DEFAULT_CHATDOMAIN);
    EXPECT_EQ(m.groupDomain(), DEFAULT_GROUPDOMAIN);
    EXPECT_EQ(m.appKey(), "org#app");
    EXPECT_EQ(m.workPath(), env.workPath);
    EXPECT_EQ(m.resourcePath(), env.resourcePath);
    EXPECT_FALSE(m.sandbox());

    // These options change after init() and the answers follow at once, so the manager must
    // consult the record on each question and not keep a copy from start-up.
    env.configs->sdkVersion = "9.9";
    env.configs->privateConfigs()->chatDomain = "chat.example";
    env.configs->privateConfigs()->groupDomain = "groups.example";
    env.configs->isSandboxMode = true;
    EXPECT_EQ(m.sdkVersion(), "9.9");
    EXPECT_EQ(m.chatDomain(), "chat.example");
    EXPECT_EQ(m.groupDomain(), "groups.example");
    EXPECT_TRUE(m.sandbox());

    // The name is lower-cased and also written to the options record, which is why
    // clientResource() moves from "mobile" to the same value.
    m.setDeviceResource("iPhone_XYZ");
    EXPECT_EQ(m.deviceResource(), "iphone_xyz");
    EXPECT_EQ(env.configs->clientResource.get(), "iphone_xyz");
    EXPECT_EQ(m.clientResource(), "iphone_xyz");
}

TEST(ConfigManager, UpdatePathsBuildsTheDefaultFoldersUnderTheWorkFolder) {
    ConfigTestEnv env;
    env.init();
    env.manager->updatePaths();
    ASSERT_NE(env.manager->pathUtil(), nullptr);
    EXPECT_EQ(env.manager->pathUtil()->logPath(), env.workPath + "/quorvelLog");
    EXPECT_EQ(env.manager->pathUtil()->downloadPath(), env.workPath + "/appdata");
}

TEST(ConfigManager, ClearLoginInfoEmptiesTheUserAndMarksTheTokenCleared) {
    ConfigTestEnv env;
    env.init();
    // Two values tell the states apart: -1 before a token time was ever set, 0 once the login has
    // been cleared.
    EXPECT_EQ(env.manager->tokenSaveTime(), -1);
    env.manager->loginInfo().userName = "u";
    env.manager->loginInfo().password = "p";
    env.manager->loginInfo().token = "t";
    // Taken before the clearing and read again after it, so clearLoginInfo() has to empty this
    // same object in place; replacing it would leave the reference dangling.
    const QVLoginInfo& info = env.manager->loginInfo();
    EXPECT_EQ(info.loginUser(), "u");
    EXPECT_EQ(info.loginPassword(), "p");
    EXPECT_EQ(info.loginToken(), "t");
    env.manager->clearLoginInfo();
    EXPECT_EQ(info.loginUser(), "");
    EXPECT_EQ(info.loginPassword(), "");
    EXPECT_EQ(info.loginToken(), "");
    EXPECT_EQ(env.manager->tokenSaveTime(), 0);
}

TEST(ConfigManager, EncryptionInfoGoesThroughTheDatabase) {
    ConfigTestEnv env;
    env.init();
    env.manager->setEncryptionInfo("KEY", 1);
    std::string key;
    // Starts at a value that was not stored, so the 1 below must come from the call.
    int type = -1;
    env.manager->encryptionInfo(key, type);
    EXPECT_EQ(key, "KEY");
    EXPECT_EQ(type, 1);
}

// The login texts are written by the session while REST callers read them.
TEST(ConfigManager, LoginInfoIsReadAsWholeCopiesWhileItChanges) {
    ConfigTestEnv env;
    env.init();
    const std::string t1(64, 'x');
    const std::string t2(300, 'y');
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        // Even rounds write the 300-character token and odd ones the 64-character one, so each
        // write changes the length under the reader.
        for (int i = 0; i < 20000; ++i) env.manager->loginInfo().token = (i % 2) ? t1 : t2;
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            const std::string t = env.manager->loginInfo().loginToken();
            // Empty is accepted because the reader may run before the first write. After that only
            // a complete t1 or t2 is valid.
            if (!t.empty() && t != t1 && t != t2) ++bad;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorvel
