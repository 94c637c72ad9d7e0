/*
 * Checks QVPathUtil against the real file system, comparing the strings it returns with what is
 * then found on disk. An instance is built from a work, a log and a download path; an empty path
 * is replaced by a default folder that is created at once, while a given one is only stored.
 * Per-user and per-conversation paths are derived from that instance, and the static helpers for
 * making, renaming, removing and numbering files are called directly. The tests that touch the
 * disk work in a TempDir of their own, so they share no files.
 */
#include "src/utils/qvpathutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_env.h"

using namespace quorvel;
using quorvel::test::readFile;
using quorvel::test::TempDir;
using quorvel::test::writeFile;

namespace {

// A failed stat gives 0xFFFF, which has bits outside the 07777 mask and so can never equal an
// expected mode. The mask keeps the setuid, setgid and sticky bits, so a comparison with 0700 also
// fails when one of those is set.
unsigned modeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not. With stat, a
// dangling link left behind by removeFile would look removed.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs the body with the current folder switched to `dir`.
class ScopedCwd {
public:
    // The old folder is read in the initialiser list, before the body switches; the other way
    // round the destructor would restore the wrong one.
    explicit ScopedCwd(const std::string& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

}  // namespace

TEST(QVPathUtil, EmptyPathsUseTheCurrentFolderAndCreateDefaults) {
    TempDir dir;
    // Declared after dir and therefore destroyed first: the process has left the folder by the
    // time dir itself goes.
    ScopedCwd cwd(dir.path());
    QVPathUtil paths("", "", "");
    EXPECT_EQ(paths.workPath(), ".");
    EXPECT_EQ(paths.logPath(), "./quorvelLog");
    EXPECT_EQ(paths.downloadPath(), "./appdata");
    // The returned paths are relative, so the folders are looked up by absolute path to prove that
    // they were made inside the switched folder.
    EXPECT_TRUE(QVPathUtil::isDirectory(dir.file("quorvelLog")));
    EXPECT_TRUE(QVPathUtil::isDirectory(dir.file("appdata")));
}

TEST(QVPathUtil, FoldersAreMadePrivateAndGivenPathsAreNotCreated) {
    TempDir dir;
    const std::string log = dir.file("mylog");
    const std::string download = dir.file("mydl");
    QVPathUtil given(dir.path(), log, download);
    EXPECT_EQ(given.logPath(), log);
    EXPECT_EQ(given.downloadPath(), download);
    EXPECT_FALSE(exists(log));
    EXPECT_FALSE(exists(download));

    QVPathUtil paths(dir.path(), "", "");
    EXPECT_EQ(paths.dbPath(), dir.file("quorvelDB"));
    EXPECT_EQ(paths.dbPasswordPath(), dir.file("quorvelDBPW"));
    EXPECT_EQ(paths.dbTempPath(), dir.file("quorvelTemp"));
    for (const char* name : {"quorvelLog", "appdata", "quorvelDB", "quorvelDBPW", "quorvelTemp"}) {
        EXPECT_TRUE(QVPathUtil::isDirectory(dir.file(name))) << name;
        EXPECT_EQ(modeOf(dir.file(name)), 0700u) << name;
    }
}

TEST(QVPathUtil, PerUserPaths) {
    TempDir dir;
    QVPathUtil paths(dir.path(), "", "");
    EXPECT_EQ(paths.dbPathForUser("alice"), dir.file("quorvelDB/alice.db"));
    EXPECT_EQ(paths.dbPasswordPathForUser("alice"), dir.file("quorvelDBPW/alice.db"));
    std::string temp = paths.dbTempPathForUser("alice");
    // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
    // check.
    EXPECT_EQ(temp.rfind(dir.file("quorvelTemp/"), 0), 0u) << temp;
    EXPECT_EQ(temp.find("alice"), std::string::npos);
    EXPECT_EQ(temp.substr(temp.size() - 3), ".db");

    std::string attachments = paths.userAttachmentsPathForConversation("alice", "conv-1");
    EXPECT_EQ(attachments, dir.file("appdata/alice/conv-1"));
    EXPECT_TRUE(QVPathUtil::isDirectory(attachments));
    // The user level above the conversation folder must be private too, not just the last level.
    EXPECT_EQ(modeOf(dir.file("appdata/alice")), 0700u);
    EXPECT_EQ(modeOf(attachments), 0700u);
}

TEST(QVPathUtil, ConversationAttachmentFoldersEscapeTheirComponents) {
    TempDir dir;
    QVPathUtil paths(dir.path(), "", "");
    // Each component must stay one single folder name. In "../x" escaping the separator is enough,
    // giving "..%2Fx"; a bare ".." has no separator, so its dots become %2E; an empty name becomes
    // "_".
    const struct {
        const char* user;
        const char* conversation;
        const char* folder;
    } cases[] = {
        {"alice", "bob", "appdata/alice/bob"},
        {"Alice", "bob", "appdata/alice/bob"},  // the login user's folder is the lower-cased name
        {"alice", "../x", "appdata/alice/..%2Fx"},
        {"alice", "..", "appdata/alice/%2E%2E"},
        {"..", "a\\b", "appdata/%2E%2E/a%5Cb"},
        {"", "", "appdata/_/_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths.conversationAttachmentsFolder(c.user, c.conversation), dir.file(c.folder)) << c.conversation;
    }
    // Nothing is created.
    EXPECT_FALSE(QVPathUtil::isFileExist(dir.file("appdata/alice")));
}

TEST(QVPathUtil, UnsafeComponentsAreRefused) {
    TempDir dir;
    QVPathUtil paths(dir.path(), "", dir.file("dl"));
    // A given download folder is not created by the constructor, so the test makes it; otherwise
    // the checks below would pass merely because the parent is missing.
    ASSERT_EQ(QVPathUtil::makeDirectory(dir.file("dl")), 0);
    // The explicit length 3 keeps the embedded NUL. Built from the literal alone, the string would
    // end at the NUL and be "a", which is an acceptable name.
    const std::string bad[] = {"", ".", "..", "a/b", "../x", "a\\b", std::string("a\0b", 3), "/"};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QVPathUtil::isSafeComponent(name));
        EXPECT_EQ(paths.dbPathForUser(name), "");
        EXPECT_EQ(paths.dbPasswordPathForUser(name), "");
        EXPECT_EQ(paths.userAttachmentsPathForConversation(name, "c"), "");
        // The user "u" is fine here and only the conversation is bad, so both names have to be
        // checked before the first folder is made.
        EXPECT_EQ(paths.userAttachmentsPathForConversation("u", name), "");
    }
    // Nothing was made for a refused name: not even the user level of a refused conversation.
    EXPECT_FALSE(exists(dir.file("dl/u")));
    // These are the places where unchecked names would land: "a/b" would leave dl/a, and "../x" as
    // a user would climb out of dl to x.
    EXPECT_FALSE(exists(dir.file("dl/a")));
    EXPECT_FALSE(exists(dir.file("x")));
    // Dots are refused only when the whole name is "." or ".."; "..." and ".hidden" are ordinary
    // names.
    for (const char* name : {"a", "a.b", "...", ".hidden", "user@domain", "-"}) EXPECT_TRUE(QVPathUtil::isSafeComponent(name)) << name;
}

TEST(QVPathUtil, MakeDirectoryCreatesOnlyTheLastLevel) {
    TempDir dir;
    EXPECT_EQ(QVPathUtil::makeDirectory(dir.file("a")), 0);
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    // An existing folder counts as success, so a caller may repeat the call without checking
    // first.
    EXPECT_EQ(QVPathUtil::makeDirectory(dir.file("a")), 0);
    EXPECT_NE(QVPathUtil::makeDirectory(dir.file("missing/b")), 0);
    EXPECT_FALSE(exists(dir.file("missing")));
}

TEST(QVPathUtil, ExistenceKindAndSize) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "12345"));
    ASSERT_TRUE(writeFile(dir.file("empty"), ""));
    ASSERT_EQ(QVPathUtil::makeDirectory(dir.file("d")), 0);
    // A size of 0 is ambiguous: an empty file, a folder, a missing path and an empty path all give
    // it. Only isFileExist and isDirectory tell them apart, and isFileExist is true for folders as
    // well.
    struct Case {
        std::string path;
        bool exists, isDir;
        int64_t size;
    } cases[] = {
        {dir.file("f"), true, false, 5},
        {dir.file("empty"), true, false, 0},
        {dir.file("d"), true, true, 0},
        {dir.file("missing"), false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(QVPathUtil::isFileExist(c.path), c.exists);
        EXPECT_EQ(QVPathUtil::isDirectory(c.path), c.isDir);
        EXPECT_EQ(QVPathUtil::fileSize(c.path), c.size);
    }
}

TEST(QVPathUtil, RenameFile) {
    TempDir dir;
    EXPECT_FALSE(QVPathUtil::renameFile(dir.file("missing"), dir.file("x")));
    EXPECT_FALSE(exists(dir.file("x")));
    ASSERT_TRUE(writeFile(dir.file("a"), "A"));
    EXPECT_TRUE(QVPathUtil::renameFile(dir.file("a"), dir.file("b")));
    EXPECT_FALSE(exists(dir.file("a")));
    EXPECT_EQ(readFile(dir.file("b")), "A");
    // The missing target folder is not created; the rename just fails.
    EXPECT_FALSE(QVPathUtil::renameFile(dir.file("b"), dir.file("nofolder/c")));
}

TEST(QVPathUtil, RemoveFileAndFolderTree) {
    TempDir dir;
    EXPECT_FALSE(QVPathUtil::removeFile(dir.file("missing")));
    EXPECT_FALSE(QVPathUtil::removeFile(""));

    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    EXPECT_TRUE(QVPathUtil::removeFile(dir.file("f")));
    EXPECT_FALSE(exists(dir.file("f")));

    std::filesystem::create_directories(dir.file("tree/a/b"));
    ASSERT_TRUE(writeFile(dir.file("tree/1"), "1"));
    ASSERT_TRUE(writeFile(dir.file("tree/a/2"), "2"));
    ASSERT_TRUE(writeFile(dir.file("tree/a/b/3"), "3"));
    // Files lie at three depths, and a folder can be removed only once it is empty, so the removal
    // has to work from the deepest level upwards. The trailing separator must not change the
    // result.
    EXPECT_TRUE(QVPathUtil::removeFile(dir.file("tree") + "/"));
    EXPECT_FALSE(exists(dir.file("tree")));
}

TEST(QVPathUtil, RemoveFileNeverFollowsSymbolicLinks) {
    TempDir dir;
    // Something that must survive: a folder and a file outside the tree being removed.
    std::filesystem::create_directories(dir.file("keep/sub"));
    ASSERT_TRUE(writeFile(dir.file("keep/sub/precious"), "p"));
    ASSERT_TRUE(writeFile(dir.file("keepfile"), "k"));

    std::filesystem::create_directories(dir.file("tree/inner"));
    // A walk that followed this link would descend into keep/sub and delete precious.
    ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("tree/inner/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("keepfile").c_str(), dir.file("tree/filelink").c_str()), 0);
    // An existence check that follows links would report this one as absent and leave it, and then
    // the tree could not be removed because it is not empty.
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("tree/dangling").c_str()), 0);
    EXPECT_TRUE(QVPathUtil::removeFile(dir.file("tree")));
    EXPECT_FALSE(exists(dir.file("tree")));

    // A link given directly, also with a trailing separator, is removed itself.
    ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("top").c_str()), 0);
    // With the separator kept, the system would resolve "top/" to the folder behind the link, so
    // the separator has to be dropped before the link is examined.
    EXPECT_TRUE(QVPathUtil::removeFile(dir.file("top") + "/"));
    EXPECT_FALSE(exists(dir.file("top")));
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    EXPECT_TRUE(QVPathUtil::removeFile(dir.file("dangling")));
    EXPECT_FALSE(exists(dir.file("dangling")));

    EXPECT_EQ(readFile(dir.file("keep/sub/precious")), "p");
    EXPECT_EQ(readFile(dir.file("keepfile")), "k");
}

TEST(QVPathUtil, RemoveFileStopsAtTheFirstFailure) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    std::filesystem::create_directories(dir.file("tree/locked"));
    ASSERT_TRUE(writeFile(dir.file("tree/locked/f"), "x"));
    // Deleting a file needs write permission on its folder, not on the file. Mode 0500 still lets
    // the folder be listed and entered, so the walk reaches f and fails there.
    chmod(dir.file("tree/locked").c_str(), 0500);
    EXPECT_FALSE(QVPathUtil::removeFile(dir.file("tree")));
    EXPECT_TRUE(exists(dir.file("tree/locked/f")));
    // Without write permission the leftover tree could not be deleted afterwards. The checks above
    // are EXPECTs, so this line is reached even when they fail.
    chmod(dir.file("tree/locked").c_str(), 0700);
}

TEST(QVPathUtil, PathComponents) {
    // The last separator of either kind splits the path, so "a/b\c" gives "a/b" and "c". The
    // folder of "/name" is empty, just like that of a bare "name", and a path ending in a
    // separator has an empty last component.
    struct Case {
        std::string path, last, folder;
    } cases[] = {
        {"a/b/c.txt", "c.txt", "a/b"},
        {"a\\b\\c", "c", "a\\b"},
        {"a/b\\c", "c", "a/b"},
        {"name", "name", ""},
        {"/name", "name", ""},
        {"a/", "", "a"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVPathUtil::lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(QVPathUtil::filePath(c.path), c.folder) << c.path;
    }
}

TEST(QVPathUtil, ExistFileChangePathNumbersTheFileName) {
    TempDir dir;
    std::string missing = dir.file("missing.txt");
    // False means that the path was free and is left untouched; true means that the argument was
    // rewritten in place to a free name.
    EXPECT_FALSE(QVPathUtil::existFileChangePath(missing));
    EXPECT_EQ(missing, dir.file("missing.txt"));

    ASSERT_TRUE(writeFile(dir.file("a.txt"), ""));
    ASSERT_TRUE(writeFile(dir.file("a(1).txt"), ""));
    std::string path = dir.file("a.txt");
    EXPECT_TRUE(QVPathUtil::existFileChangePath(path));
    // Both a.txt and a(1).txt are taken, so 2 is the first free number.
    EXPECT_EQ(path, dir.file("a(2).txt"));

    // A dot in a folder name is not an extension.
    std::filesystem::create_directories(dir.file("a.b"));
    ASSERT_TRUE(writeFile(dir.file("a.b/c"), ""));
    path = dir.file("a.b/c");
    EXPECT_TRUE(QVPathUtil::existFileChangePath(path));
    EXPECT_EQ(path, dir.file("a.b/c(1)"));

    ASSERT_TRUE(writeFile(dir.file("a.b/f.tar.gz"), ""));
    path = dir.file("a.b/f.tar.gz");
    EXPECT_TRUE(QVPathUtil::existFileChangePath(path));
    // Only the last dot starts the extension, so the number goes before ".gz" and not before
    // ".tar.gz".
    EXPECT_EQ(path, dir.file("a.b/f.tar(1).gz"));

    // Numbers go on past one digit.
    ASSERT_TRUE(writeFile(dir.file("n"), ""));
    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(writeFile(dir.file("n(" + std::to_string(i) + ")"), ""));
    path = dir.file("n");
    EXPECT_TRUE(QVPathUtil::existFileChangePath(path));
    EXPECT_EQ(path, dir.file("n(10)"));
}
