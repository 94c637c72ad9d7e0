/*
 * Runs a Node script as a child process and talks to it in lines over two pipes, one to its
 * standard input and one from its standard output. start() spawns it and waits for the line that
 * reports its port; after that each command written is paired with the next line read, so calls
 * must not overlap. The destructor asks the child to quit and kills it if it does not. findNode()
 * supplies the binary path that start() expects.
 */
#pragma once
// The JavaScript conference media server as a child process, for the cross-checks that run the
// same scenario against it and against the local server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/signalhost/signalhost.h"

// POSIX leaves this declaration to the program. Passing it on gives the child the environment of
// the test.
extern char** environ;

namespace quorvel::jsserver {

// Real milliseconds the server gets for each answer line.
inline constexpr int64_t kLineWaitMs = 20000;

// The JavaScript server as a child process, driven by JSON lines on its standard input.
class JsServerProcess {
public:
    bool start(const std::string& node, const std::string& script, std::string& error) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            error = "pipe failed";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the parent's pipe ends: holding the write end of its own input,
        // it would never see end of file there.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // posix_spawn takes writable argument strings, so these copies have to live until it
        // returns.
        std::string nodeArg = node, scriptArg = script;
        char* argv[] = {nodeArg.data(), scriptArg.data(), nullptr};
        const int rc = posix_spawn(&mPid, node.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends, so that reading reports end of file once the child is
        // gone.
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
        if (rc != 0) {
            error = "cannot start " + node;
            // The pid is unspecified after a failed spawn; -1 keeps the destructor from waiting
            // for or killing some process.
            mPid = -1;
            return false;
        }
        // If this line is wrong or late, mPid stays set and the destructor still stops the child.
        const std::string first = line();
        if (xsig::host::field(first, "listening").empty()) {
            error = "the server did not report its port: " + first;
            return false;
        }
        return true;
    }
    ~JsServerProcess() {
        if (mPid > 0) {
            command(R"({"cmd":"quit"})");
            close(mIn);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Zero means the child still runs. After ten seconds it is killed and then reaped, so
            // no zombie remains.
            while (waitpid(mPid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(mPid, SIGKILL);
                    waitpid(mPid, &status, 0);
                    break;
                }
                poll(nullptr, 0, 10);
            }
        }
        if (mOut >= 0) close(mOut);
    }
    std::string ticket(const std::string& confrId, const std::string& user) {
        return xsig::host::field(command(R"({"cmd":"ticket","confrId":)" + xsig::host::jsonString(confrId) + R"(,"memName":)" +
                                         xsig::host::jsonString(user) + "}"),
                                 "ticket");
    }

private:
    // Writes one line and takes the next line as its answer; an incomplete write gives an empty
    // string.
    std::string command(const std::string& c) {
        const std::string text = c + "\n";
        if (write(mIn, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::string();
        return line();
    }
    // One line of the server's output; empty after kLineWaitMs without one.
    std::string line() {
        // The deadline covers the whole line, however many reads it takes. Text after the newline
        // waits in mBuffer: from "a\nb" the call returns a and keeps b.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
        for (;;) {
            const size_t nl = mBuffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            pollfd p{mOut, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(mOut, chunk, sizeof chunk);
            if (n <= 0) return std::string();
            mBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mBuffer;
};

// The node binary on the PATH ("node" or "nodejs"); empty when there is none.
inline std::string findNode() {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets a trailing empty entry count: "/usr/bin:" has length 9, the second round starts
    // at 9, and the empty entry means the current directory.
    while (start <= rest.size()) {
        const size_t colon = rest.find(':', start);
        const std::string dir = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        for (const char* name : {"node", "nodejs"}) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::string();
}

}  // namespace quorvel::jsserver
