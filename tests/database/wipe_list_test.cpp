// The list of owed token wipes in the database folder: every process of the folder keeps the
// others' entries when it changes it, and nothing in its place stops a start, which wipes what
// it cannot read.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "platform/clock.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"
#include "tests/database/db_test_util.h"
#include "tests/database/held_lock.h"

namespace quorvel::test {
namespace wipe_list_test {
namespace {

constexpr const char* kChildFolder = "LUMATRINE_WIPE_LIST_CHILD_FOLDER";

std::string tokenOf(const std::string& folder, const std::string& user) {
    return sqliteCli(folder + "/quorvelDB/" + user + ".db", "SELECT token FROM profile;");
}

std::string listPath(const std::string& folder) { return folder + "/quorvelDB/" + QV_DB_WIPE_LIST_NAME; }

// A start of the application over a work folder: its store takes up the folder's list.
using Start = StoreOver;

// Stores of `users` in the folder, each with a token saved at `savedAt` (ms since the epoch).
void makeStores(const std::string& folder, const std::vector<std::string>& users, long long savedAt) {
    Start start(folder);
    for (const std::string& user : users) {
        ASSERT_TRUE(start.database->open(user, "device", false));
        ASSERT_TRUE(start.database->saveToken(user, "token-of-" + user, savedAt));
        start.database->close();
    }
    start.end();
}

// Error lines of the log, collected while it lives.
class ErrorLines : public QVLogCallbackInterface {
public:
    ErrorLines() : mPrevious(QVLog::getInstance()->getLogLevel()) {
        QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelDebug);
        QVLog::getInstance()->addLogCallback(this);
    }
    ~ErrorLines() override {
        QVLog::getInstance()->removeLogCallback(this);
        QVLog::getInstance()->setLogLevel(mPrevious);
    }
    void onLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> g(mLock);
        mLines.push_back(line);
    }
    // Whether a line written so far holds `text`.
    bool saw(const std::string& text) {
        EXPECT_TRUE(QVLog::getInstance()->flush());
        std::lock_guard<std::mutex> g(mLock);
        for (const std::string& line : mLines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    QVLog::QVLogLevel mPrevious;
    std::mutex mLock;
    std::vector<std::string> mLines;
};

// --- a store in a child process of this program, driven line by line ---

bool readLine(int fd, std::string& line, int timeoutMs) {
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

bool writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The child's side: a start over the folder, then the commands that come on fd 3, each answered
// on fd 4. Its own waits and retries run at a hundredth of their time.
void serveAsChild(const std::string& folder) {
    platform::Clock::setTimeScale(0.01);
    Start start(folder);
    writeLine(4, "ready");
    for (std::string command; readLine(3, command, -1);) {
        if (command == "wipe") {
            start.database->wipeStoredTokensOfEveryUser();
            writeLine(4, std::to_string(start.database->tokenWipesOwed()));
        } else if (command == "settle") {
            writeLine(4, start.database->waitForTokenWipes(0) ? "settled" : "owed");
        } else if (command == "end") {
            start.end();
            writeLine(4, "ended");
            return;
        }
    }
}

class ChildStore {
public:
    ChildStore(const std::string& test, const std::string& folder) {
        int commands[2];
        int answers[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=" + test;
        std::string env = std::string(kChildFolder) + "=" + folder;
        char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
        char* envp[] = {env.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
        posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
        const bool spawned = posix_spawn(&mPid, self.c_str(), &actions, nullptr, argv, envp) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(commands[0]);
        ::close(answers[1]);
        mCommands = commands[1];
        mAnswers = answers[0];
        if (!spawned) mPid = -1;
    }
    ~ChildStore() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            wait();
        }
        if (mCommands >= 0) ::close(mCommands);
        if (mAnswers >= 0) ::close(mAnswers);
    }
    // The next answer (a minute at most; empty when none came).
    std::string next() {
        std::string line;
        return readLine(mAnswers, line, 60000) ? line : std::string("(no answer)");
    }
    std::string ask(const std::string& command) { return writeLine(mCommands, command) ? next() : "(not sent)"; }
    void kill() {
        if (mPid > 0) ::kill(mPid, SIGKILL);
    }
    // The child's wait status.
    int wait() {
        int status = -1;
        if (mPid > 0 && ::waitpid(mPid, &status, 0) == mPid) mPid = -1;
        return status;
    }

private:
    pid_t mPid = -1;
    int mCommands = -1;
    int mAnswers = -1;
};

// Whether the call returned within `ms` real milliseconds: a budget far beyond the call's own
// work, used up only by a start that blocks on what it finds.
bool returnedWithin(std::future<void>& call, int ms = 30000) {
    return call.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

}  // namespace

// Two processes of one folder each owe a wipe of a store another process holds locked. The one
// that settles its wipe takes only its own entry off the list; the other ends (killed, or its
// store goes as at a normal return) while it still owes its wipe: the next start does it.
TEST(TokenWipeList, AProcessTakesOffTheListOnlyTheWipesItSettled) {
    if (const char* folder = std::getenv(kChildFolder)) {
        serveAsChild(folder);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const std::string test = "TokenWipeList.AProcessTakesOffTheListOnlyTheWipesItSettled";
    struct Case {
        const char* name;
        bool killed;
    } cases[] = {{"the process that still owes a wipe is killed", true},
                 {"the process that still owes a wipe returns", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.path();
        makeStores(folder, {"alice", "bob"}, 1000);
        const std::string alice = folder + "/quorvelDB/alice.db";
        const std::string bob = folder + "/quorvelDB/bob.db";
        // Alice's store keeps no token while the first process wipes every store.
        sqliteCli(alice, "UPDATE profile SET token='';");
        HeldLock bobHeld(bob);
        ASSERT_TRUE(bobHeld.ok());
        ChildStore first(test, folder);
        ASSERT_EQ(first.next(), "ready");
        ASSERT_EQ(first.ask("wipe"), "1") << "bob's wipe is owed";
        sqliteCli(alice, "UPDATE profile SET token='token-of-alice';");
        HeldLock aliceHeld(alice);
        ASSERT_TRUE(aliceHeld.ok());
        ChildStore second(test, folder);
        ASSERT_EQ(second.next(), "ready");
        ASSERT_EQ(second.ask("wipe"), "2") << "alice's and bob's wipes are owed";
        if (c.killed) {
            second.kill();
            const int status = second.wait();
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_EQ(second.ask("end"), "ended");
            const int status = second.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        bobHeld.release();
        ASSERT_EQ(first.ask("settle"), "settled");
        ASSERT_EQ(first.ask("end"), "ended");
        const int status = first.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(tokenOf(folder, "bob"), "");
        ASSERT_EQ(tokenOf(folder, "alice"), "token-of-alice");
        aliceHeld.release();

        Start next(folder);
        EXPECT_TRUE(next.database->waitForTokenWipes(20000));
        EXPECT_EQ(tokenOf(folder, "alice"), "") << "the wipe the ended process owed was dropped from the list";
        EXPECT_FALSE(std::filesystem::exists(listPath(folder)));
    }
}

// Whatever holds the list's place, the start returns. An entry that cannot be read is wiped: a
// store named by a line whose time is unreadable, every store of the folder for anything else;
// only tokens saved up to the list's last change (carol's was saved after it: a login since).
TEST(TokenWipeList, NothingInTheListsPlaceStopsTheStartAndWhatCannotBeReadIsWiped) {
    const std::string now = std::to_string(QVTimeUtil::intTimestamp());
    auto writeList = [](const std::string& text) {
        return [text](const std::string& list) {
            std::ofstream out(list, std::ios::binary);
            out << text;
        };
    };
    std::string longList;
    for (int i = 0; longList.size() <= QV_DB_WIPE_LIST_MAX_BYTES; ++i) {
        longList += "gone" + std::to_string(i) + ".db\t1\n";
    }
    struct Case {
        const char* name;
        std::function<void(const std::string& list)> place;
        bool aliceWiped;
        bool bobWiped;
        bool errorLine;
    } cases[] = {
        {"a well-formed list", writeList("alice.db\t" + now + "\n"), true, false, false},
        {"a FIFO", [](const std::string& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }, true, true, true},
        {"a directory", [](const std::string& list) { ASSERT_EQ(::mkdir(list.c_str(), 0700), 0); }, true, true,
         true},
        {"a symbolic link to a list",
         [now](const std::string& list) {
             {
                 std::ofstream out(list + "-elsewhere");
                 out << "alice.db\t" << now << "\n";
             }
             ASSERT_EQ(::symlink((list + "-elsewhere").c_str(), list.c_str()), 0);
         },
         true, true, true},
        {"a last line whose time was cut", writeList("alice.db\t17"), true, false, true},
        {"a line whose time is unreadable", writeList("alice.db\t12x4\n"), true, false, true},
        {"a line cut in its name", writeList("alice.db\t" + now + "\nbo"), true, true, true},
        {"garbage", writeList(std::string("\x01\x7f garbage\0\n", 12)), true, true, true},
        {"a line naming a path", writeList("../alice.db\t" + now + "\n"), true, true, true},
        {"an entry past the bound", writeList(longList + "alice.db\t" + now + "\n"), true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.path();
        makeStores(folder, {"alice", "bob"}, 1000);
        makeStores(folder, {"carol"}, QVTimeUtil::intTimestamp() + 3600 * 1000);
        const std::string list = listPath(folder);
        c.place(list);
        ErrorLines log;
        std::unique_ptr<Start> start;
        auto started = std::async(std::launch::async, [&] { start = std::make_unique<Start>(folder); });
        const bool returned = returnedWithin(started);
        EXPECT_TRUE(returned) << "the start did not return";
        if (!returned) {
            // Lets a start blocked on a FIFO go on.
            const int fd = ::open(list.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            started.wait();
            continue;
        }
        EXPECT_TRUE(start->database->waitForTokenWipes(20000));
        EXPECT_EQ(tokenOf(folder, "alice"), c.aliceWiped ? "" : "token-of-alice");
        EXPECT_EQ(tokenOf(folder, "bob"), c.bobWiped ? "" : "token-of-bob");
        EXPECT_EQ(tokenOf(folder, "carol"), "token-of-carol");
        EXPECT_EQ(log.saw("list of owed token wipes"), c.errorLine);
        struct stat st;
        if (::lstat(list.c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the list outlived its wipes";
        }
        start->end();
    }
}

}  // namespace wipe_list_test
}  // namespace quorvel::test
