/*
 * Exercises a store that keeps string secrets in a JSON file inside a given folder. The first test
 * writes through one store and reads through newly built ones, so the values must have come from
 * disk. The second prepares files the store has to refuse, then checks that it reports why, yields
 * no secret and leaves the content as it was.
 */
#include "platform/credentialstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "tests/support/test_env.h"

namespace quorvel::platform {
namespace {

// Uses lstat so that a link would be reported itself rather than its target. The mask keeps the
// set-id and sticky bits too, so an exact match with 0600 also rules those out.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CredentialStore, KeepsSecretsInAnOwnerOnlyFileThatAFreshStoreReadsBack) {
    test::TempDir dir;
    const std::string folder = dir.path() + "/defaults";
    {
        // This store is gone before the next one opens the same folder, so nothing can be carried
        // over in memory.
        CredentialStore store(folder);
        ASSERT_TRUE(store.setString("qvPassword", "pa55-word"));
        ASSERT_TRUE(store.setString("qvToken", "tok-123"));
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(store.filePath()), 0600u);
        EXPECT_EQ(store.filePath(), folder + "/Credentials.json");
    }
    CredentialStore again(folder);
    EXPECT_EQ(again.loadError(), "");
    EXPECT_EQ(again.stringForKey("qvPassword"), "pa55-word");
    EXPECT_EQ(again.stringForKey("qvToken"), "tok-123");

    // Several changes in one write.
    ASSERT_TRUE(again.update({{"qvToken", "tok-456"}, {"other", "x"}}, {"qvPassword"}));
    // Reads through a new store each time, because the updating one could answer from its own
    // memory even if the write had failed.
    EXPECT_EQ(CredentialStore(folder).stringForKey("qvToken"), "tok-456");
    EXPECT_EQ(CredentialStore(folder).stringForKey("other"), "x");
    EXPECT_FALSE(CredentialStore(folder).stringForKey("qvPassword"));

    // One removal of both keys; a fresh store finds neither.
    ASSERT_TRUE(again.remove({"qvPassword", "qvToken", "other"}));
    CredentialStore third(folder);
    EXPECT_FALSE(third.stringForKey("qvPassword"));
    EXPECT_FALSE(third.stringForKey("qvToken"));
}

TEST(CredentialStore, RefusesAFileOthersMayReadALinkOrAnotherUsersFile) {
    struct Case {
        const char* name;
        std::function<bool(const std::string& folder, const std::string& file)> prepare;  // false: skip
        const char* reason;
    } cases[] = {
        {"readable by others",
         [](const std::string&, const std::string& file) {
             writeText(file, R"({"qvPassword":"x"})");
             // The mode is set explicitly after writing, since the umask would otherwise decide
             // who may read the new file.
             return ::chmod(file.c_str(), 0644) == 0;
         },
         "other users may read"},
        {"a symbolic link",
         [](const std::string& folder, const std::string& file) {
             writeText(folder + "/elsewhere.json", R"({"qvPassword":"x"})");
             ::chmod((folder + "/elsewhere.json").c_str(), 0600);
             // The target is a regular file with mode 0600, which leaves the link as the only
             // ground for refusal.
             return ::symlink((folder + "/elsewhere.json").c_str(), file.c_str()) == 0;
         },
         "symbolic link"},
        {"owned by another user",
         [](const std::string&, const std::string& file) {
             writeText(file, R"({"qvPassword":"x"})");
             ::chmod(file.c_str(), 0600);
             // Only a privileged test run can hand a file to someone else.
             return ::geteuid() == 0 && ::chown(file.c_str(), 12345, 12345) == 0;
         },
         "another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string folder = dir.path();
        const std::string file = folder + "/" + CredentialStore::kFileName;
        ::chmod(folder.c_str(), 0700);
        // Case three needs root to change the owner. Any other run prints a note and moves on
        // instead of failing.
        if (!c.prepare(folder, file)) {
            std::cout << "skipped: " << c.name << "\n";
            continue;
        }
        // Read before the store is built, so a change made while loading would show as well. For
        // the link case this follows the link and compares the target's content.
        const std::string before = readText(file);
        CredentialStore store(folder);
        EXPECT_NE(store.loadError().find(c.reason), std::string::npos) << store.loadError();
        EXPECT_FALSE(store.stringForKey("qvPassword"));
        // Nothing is written over a refused file.
        EXPECT_FALSE(store.setString("qvPassword", "new"));
        EXPECT_NE(store.writeError(), "");
        EXPECT_EQ(readText(file), before);
    }
}

}  // namespace
}  // namespace quorvel::platform
