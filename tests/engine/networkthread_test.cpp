// The network thread at process exit: a thread nobody ends (its owner leaked, or let go from its
// own task) is ended by the exit handler before OpenSSL's handler and the statics go, after the
// task it is running. Checked in a child process (this program run again for one test), which
// exits while its network thread is inside a task.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "engine/ice/networkthread.h"

extern char** environ;

namespace quorvel::engine {
namespace {

constexpr const char* kChildEnv = "LUMATRINE_NETWORK_EXIT_CHILD";

// Reads one byte from `fd`; -1 at its end or after `ms`.
int readByteWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    unsigned char c = 0;
    return read(fd, &c, 1) == 1 ? c : -1;
}

int gToParent = -1;
int gFromParent = -1;

// Runs in the child only: its network thread's task waits until the parent saw the exit begin,
// then reports. The child's own exit handler (registered after the network thread's, so run
// before it) tells the parent that exit has begun.
TEST(NetworkThreadExitChild, ExitsWhileATaskRuns) {
    const char* fds = std::getenv(kChildEnv);
    if (!fds) GTEST_SKIP() << "runs as the child of NetworkThreadAtExit only";
    ASSERT_EQ(std::sscanf(fds, "%d,%d", &gToParent, &gFromParent), 2);
    auto* leaked = new NetworkThread("lm.exit-test");  // never destroyed
    auto* started = new std::promise<void>();
    leaked->post([started] {
        (void)!write(gToParent, "t", 1);  // the task runs
        started->set_value();
        if (readByteWithin(gFromParent, 60000) == 'g') (void)!write(gToParent, "d", 1);  // done
    });
    started->get_future().wait();
    std::atexit([] { (void)!write(gToParent, "x", 1); });  // exit has begun
    std::exit(0);
}

TEST(NetworkThreadAtExit, ExitWaitsForTheRunningTaskAndEndsTheThread) {
    int toParent[2];
    int fromParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(fromParent), 0);
    std::string env = std::string(kChildEnv) + "=" + std::to_string(toParent[1]) + "," + std::to_string(fromParent[0]);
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
    posix_spawn_file_actions_addclose(&actions, fromParent[1]);
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    close(toParent[1]);
    close(fromParent[0]);
    constexpr int kMs = 60000;
    EXPECT_EQ(readByteWithin(toParent[0], kMs), 't') << "the child's task did not start";
    EXPECT_EQ(readByteWithin(toParent[0], kMs), 'x') << "the child did not begin to exit";
    // The child is exiting with its task still running: let the task finish.
    (void)!write(fromParent[1], "g", 1);
    EXPECT_EQ(readByteWithin(toParent[0], kMs), 'd') << "the process ended before its network thread's task";
    EXPECT_EQ(readByteWithin(toParent[0], kMs), -1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(toParent[0]);
    close(fromParent[1]);
}

}  // namespace
}  // namespace quorvel::engine
