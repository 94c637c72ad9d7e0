/*
 * Exercises UserDefaults through the real file system: values set by one instance are checked by a
 * second instance built over the same folder, so what is compared has gone through the file. The
 * tests also put unusual things where the folder or file belongs, run writers in parallel threads,
 * and read the error strings the instance keeps for its load and its last write. The two location
 * tests change process-wide state, the environment and the standard instance, and so restore or
 * remember it.
 */
#include "platform/userdefaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

using quorvel::platform::UserDefaults;

namespace {

// Gives each test a temporary directory of its own, removed afterwards, so that no test sees
// another's file.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvdefaultsXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Neither "config" nor the folder below it exists yet, so the first successful write
        // depends on both levels being created.
        folder_ = root_ + "/config/LumatrineSDK";
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    static unsigned mode(const std::string& path) {
        struct stat info{};
        // A path that cannot be examined gives 0, which matches none of the expected modes; the
        // mask drops the file-type bits, so a directory compares equal to plain 0700.
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

    std::string root_;
    std::string folder_;
};

}  // namespace

TEST_F(UserDefaultsTest, EveryTypeRoundTripsThroughTheFile) {
    {
        // The scope ends this instance before the next one loads, so nothing below can come from
        // its memory.
        UserDefaults defaults(folder_);
        EXPECT_TRUE(defaults.setBool("flag", true));
        // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would
        // give back -9007199254740992.
        EXPECT_TRUE(defaults.setInteger("big", -9007199254740993LL));
        // A whole number is the delicate case for a double, since its text may look like an
        // integer's.
        EXPECT_TRUE(defaults.setDouble("ratio", 2.0));
        EXPECT_TRUE(defaults.setString("name", "ünï\n\"q\""));
        EXPECT_TRUE(defaults.setStringList("ids", {"a", "", "c"}));
        EXPECT_TRUE(defaults.setString("gone", "x"));
        EXPECT_TRUE(defaults.remove("gone"));
    }
    UserDefaults reread(folder_);
    EXPECT_EQ(reread.loadError(), "");
    EXPECT_TRUE(reread.boolForKey("flag"));
    EXPECT_EQ(reread.integerForKey("big"), -9007199254740993LL);
    EXPECT_DOUBLE_EQ(reread.doubleForKey("ratio"), 2.0);
    EXPECT_EQ(reread.stringForKey("name"), std::optional<std::string>("ünï\n\"q\""));
    EXPECT_EQ(reread.stringListForKey("ids"), (std::optional<std::vector<std::string>>({"a", "", "c"})));
    EXPECT_FALSE(reread.hasKey("gone"));
    // Wrong type or missing key gives the fallback.
    EXPECT_EQ(reread.stringForKey("flag"), std::nullopt);
    // The fallback is 9 rather than 0, so a plain zero result would not pass for it.
    EXPECT_EQ(reread.integerForKey("name", 9), 9);
    EXPECT_EQ(reread.stringListForKey("name"), std::nullopt);
}

TEST_F(UserDefaultsTest, FolderAndFileAreOwnerOnly) {
    UserDefaults defaults(folder_);
    ASSERT_TRUE(defaults.setBool("x", false));
    EXPECT_EQ(mode(folder_), 0700u);
    EXPECT_EQ(mode(root_ + "/config"), 0700u);
    EXPECT_EQ(mode(defaults.filePath()), 0600u);
}

// Eight threads share one instance and write 96 distinct keys, so the calls overlap while no value
// depends on which thread wins.
TEST_F(UserDefaultsTest, EightWritersLeaveValidJson) {
    UserDefaults defaults(folder_);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&defaults, t] {
            for (int i = 0; i < 12; ++i) defaults.setInteger("w" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    for (auto& writer : writers) writer.join();
    // json.tool exits with a non-zero status on invalid JSON. Its output goes to root_, outside
    // the folder whose listing is checked below.
    const std::string command = "python3 -m json.tool '" + defaults.filePath() + "' > '" + root_ + "/pretty.json'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    UserDefaults reread(folder_);
    // Key 11 is the last each thread wrote; the fallback -1 tells a lost key from a stored number.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(reread.integerForKey("w" + std::to_string(t) + "_11", -1), 11);
    // No temporary file is left behind.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + folder_ + "' | grep -v '^UserDefaults.json$')\"").c_str()), 0);
}

TEST_F(UserDefaultsTest, UnreadableFileIsKeptAsideAndReported) {
    UserDefaults first(folder_);
    ASSERT_TRUE(first.setString("k", "v"));
    { std::ofstream(first.filePath()) << "{\"k\": \"v\", broken"; }
    UserDefaults second(folder_);
    EXPECT_NE(second.loadError().find("not JSON"), std::string::npos) << second.loadError();
    EXPECT_FALSE(second.hasKey("k"));
    std::ifstream aside(second.filePath() + ".bad");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{\"k\": \"v\", broken");
    // A failed load must not stop later saving: this write puts valid JSON in place, which the
    // third instance then loads without an error.
    ASSERT_TRUE(second.setBool("fresh", true));
    EXPECT_EQ(UserDefaults(folder_).loadError(), "");
}

// A FIFO where the file belongs is not waited on (opening one for reading waits for a writer):
// the load reports it, and the defaults start empty.
TEST_F(UserDefaultsTest, AFifoInPlaceOfTheFileIsReportedNotWaitedOn) {
    std::string path;
    {
        UserDefaults first(folder_);
        ASSERT_TRUE(first.setString("k", "v"));
        path = first.filePath();
    }
    // mkfifo fails on a path that exists, so the regular file has to go first.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::mutex mutex;
    std::condition_variable done;
    bool loaded = false;
    std::string loadError;
    // Starts as true so that the last check passes only if the loader really stored its answer.
    bool hasKey = true;
    std::thread loader([&] {
        // Constructed before the mutex is taken: wait_for must get the mutex back even to report a
        // timeout, so a load stuck while holding it would hang the test.
        UserDefaults second(folder_);
        std::lock_guard<std::mutex> g(mutex);
        loadError = second.loadError();
        hasKey = second.hasKey("k");
        loaded = true;
        done.notify_all();
    });
    bool returned = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        returned = done.wait_for(lock, std::chrono::seconds(20), [&] { return loaded; });
    }
    if (!returned) {
        // Frees a loader stuck in its open: a writer comes and goes.
        const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    // After the join the loader's results can be read without the lock.
    loader.join();
    EXPECT_TRUE(returned) << "the load waited on the FIFO";
    EXPECT_FALSE(loadError.empty());
    EXPECT_FALSE(hasKey);
}

TEST_F(UserDefaultsTest, WriteFailureIsReportedAndTheValueKept) {
    { std::ofstream(root_ + "/plainfile") << "x"; }
    // The parent is a regular file, so the folder cannot be made. Unlike missing permissions, this
    // stops a root user too.
    UserDefaults defaults(root_ + "/plainfile/sub");
    EXPECT_FALSE(defaults.setInteger("n", 5));
    EXPECT_FALSE(defaults.writeError().empty());
    // The value stays readable in memory although nothing reached the disk.
    EXPECT_EQ(defaults.integerForKey("n"), 5);
}

TEST(UserDefaultsLocation, FollowsXdgConfigHomeElseHome) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the pointer from getenv may stop being valid once the variable is changed.
    const std::string savedXdg = oldXdg ? oldXdg : "";
    ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
    EXPECT_EQ(UserDefaults::defaultDirectory(), "/x/cfg/LumatrineSDK");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDefaults::defaultDirectory(), std::string(std::getenv("HOME")) + "/.config/LumatrineSDK");
    if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

TEST(UserDefaultsLocation, StandardFolderIsSettableOnlyBeforeFirstUse) {
    // The standard instance lives as long as the process: a repeated run finds it made.
    static std::string madeWith;
    // Filled only by a completed first run, so it separates a repeat within the same process from
    // the first pass.
    if (!madeWith.empty()) {
        EXPECT_FALSE(UserDefaults::setStandardDirectory("/elsewhere"));
        EXPECT_EQ(UserDefaults::standard().directory(), madeWith);
        return;
    }
    char pattern[] = "/tmp/qvstandardXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/LumatrineSDK";
    ASSERT_TRUE(UserDefaults::setStandardDirectory(folder));
    EXPECT_EQ(UserDefaults::standard().directory(), folder);
    EXPECT_FALSE(UserDefaults::setStandardDirectory("/elsewhere"));
    EXPECT_EQ(UserDefaults::standard().directory(), folder);
    madeWith = folder;
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

TEST_F(UserDefaultsTest, ValuesWithoutJsonFormAreRefusedAndDoNotBlockLaterWrites) {
    UserDefaults defaults(folder_);
    EXPECT_FALSE(defaults.setDouble("nan", std::nan("")));
    EXPECT_FALSE(defaults.writeError().empty());
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, and 0xc3 below is a lead byte without
    // its continuation. Keys are held to the same rule as values.
    EXPECT_FALSE(defaults.setString("bytes", "\xff\xfe"));
    EXPECT_FALSE(defaults.setStringList("list", {"ok", "\xc3"}));
    EXPECT_FALSE(defaults.setBool("\xff", true));
    EXPECT_FALSE(defaults.hasKey("nan"));
    EXPECT_FALSE(defaults.hasKey("bytes"));
    // Had a refused value stayed in memory, this write would fail over it again; instead it
    // succeeds and clears the earlier error.
    EXPECT_TRUE(defaults.setInteger("after", 3));
    EXPECT_EQ(defaults.writeError(), "");
    EXPECT_EQ(UserDefaults(folder_).integerForKey("after"), 3);
}

namespace {

// Here the folder given to UserDefaults is the temporary directory itself, which already exists.
class UserDefaultsSharing : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvdefaultsXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    std::string root_;
};

}  // namespace

TEST_F(UserDefaultsSharing, TwoWritersOfOneFileKeepEachOthersChanges) {
    // Two instances over one folder stand for two processes: each loaded the file before the
    // other wrote.
    UserDefaults first(root_);
    UserDefaults second(root_);
    ASSERT_TRUE(first.setString("a", "1"));
    // The second instance loaded before "a" was written, so saving only its own view would erase
    // "a".
    ASSERT_TRUE(second.setString("b", "2"));
    ASSERT_TRUE(first.setInteger("c", 3));
    ASSERT_TRUE(first.remove("c"));
    UserDefaults reader(root_);
    EXPECT_EQ(reader.stringForKey("a").value_or(""), "1");
    EXPECT_EQ(reader.stringForKey("b").value_or(""), "2");
    EXPECT_FALSE(reader.hasKey("c"));
    // A writer also sees what the other one wrote, once it writes itself.
    EXPECT_EQ(first.stringForKey("b").value_or(""), "2");

    // Many writers at once, each with keys of its own: none is lost.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([this, w] {
            // Each thread has its own instance, so a lock kept inside one instance would not order
            // these writers.
            UserDefaults mine(root_);
            for (int i = 0; i < 20; ++i) mine.setInteger("w" + std::to_string(w) + "-" + std::to_string(i), i);
        });
    }
    for (auto& t : writers) t.join();
    UserDefaults after(root_);
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(after.integerForKey("w" + std::to_string(w) + "-" + std::to_string(i), -1), i) << w << "/" << i;
        }
    }
    // The earlier key has to survive all 80 writes made by instances that never set it.
    EXPECT_EQ(after.stringForKey("b").value_or(""), "2");
}
