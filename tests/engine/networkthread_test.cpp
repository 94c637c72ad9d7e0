// The network thread at process exit: a thread nobody ends (its owner leaked, or let go from its
// own task) is ended by the exit handler, after the task it is running and before OpenSSL's
// handler and the statics go. Checked in a child process (this program run again for one test),
// which exits while its network thread is inside a task.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/ice/networkthread.h"

extern char** environ;

namespace quorvel::engine {
namespace {

constexpr const char* kExitChildEnv = "LUMATRINE_NETWORK_EXIT_CHILD";

// Reads one byte from `fd`; -1 at its end or after `ms`.
int readExitReportByte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    unsigned char c = 0;
    return read(fd, &c, 1) == 1 ? c : -1;
}

int gExitChildReportFd = -1;
std::promise<void>* gExitBegun = nullptr;

// A static made before the network thread: it goes after the exit handlers registered later.
struct StaticGoneMarker {
    ~StaticGoneMarker() { (void)!write(gExitChildReportFd, "s", 1); }
};

// Runs in the child only. Its exit begins (its own handler, registered last, runs first: "x")
// while its network thread's task waits for that; the task then works a while and reports ("d").
// The static made before the thread goes last ("s").
TEST(NetworkThreadExitChild, ExitsWhileATaskRuns) {
    const char* fd = std::getenv(kExitChildEnv);
    if (!fd) GTEST_SKIP() << "runs as the child of NetworkThreadAtExit only";
    gExitChildReportFd = std::atoi(fd);
    static StaticGoneMarker marker;
    gExitBegun = new std::promise<void>();
    auto* leaked = new NetworkThread("lm.exit-test");  // never destroyed
    auto* started = new std::promise<void>();
    leaked->post([started] {
        started->set_value();
        gExitBegun->get_future().wait();
        // Work still to do when the process began to exit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!write(gExitChildReportFd, "d", 1);
    });
    started->get_future().wait();
    std::atexit([] {
        (void)!write(gExitChildReportFd, "x", 1);
        gExitBegun->set_value();
    });
    std::exit(0);
}

TEST(NetworkThreadAtExit, ExitWaitsForTheRunningTaskBeforeTheStaticsGo) {
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    std::string env = std::string(kExitChildEnv) + "=" + std::to_string(toParent[1]);
    std::vector<std::string> envStrings = {env};
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=NetworkThreadExitChild.ExitsWhileATaskRuns";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, toParent[0]);
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toParent[1]);
    ASSERT_EQ(rc, 0);
    std::string order;
    for (int c; (c = readExitReportByte(toParent[0], 60000)) >= 0;) order += static_cast<char>(c);
    EXPECT_EQ(order, "xds") << "x: exit began, d: the network thread's task ended, s: the statics went";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(toParent[0]);
}

// Let go by its last owner from one of its own tasks, the thread stays usable until that task
// returns (the task goes on posting to it, as a delivery's caller may), then ends on its own.
TEST(NetworkThreadRelease, LetGoFromItsOwnTaskItLastsUntilTheTaskReturns) {
    auto owner = std::make_unique<NetworkThread>("lm.release");
    NetworkThread* thread = owner.get();
    std::promise<bool> after;
    thread->post([&] {
        NetworkThread::release(std::move(owner));
        thread->post([] {});
        after.set_value(thread->isCurrent());
    });
    EXPECT_TRUE(after.get_future().get());
    EXPECT_TRUE(NetworkThread::waitUntilNoneRunning(20000));
    // Let go from another thread, it ends and is joined at once.
    auto joined = std::make_unique<NetworkThread>("lm.release");
    NetworkThread::release(std::move(joined));
    EXPECT_EQ(NetworkThread::running(), 0u);
}

}  // namespace
}  // namespace quorvel::engine
