#pragma once
// Helpers the cross-checks with outside tools share: finding a tool, running it and reading what
// it prints.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::engine::testing {

// How long a tool or peer process may take to start (until it is ready) and to end: a browser, a
// media pipeline or a server launched on a busy machine takes far longer than any protocol step
// afterwards, which keep kWait. Below the ctest TIMEOUT of the cross-checks (tests/CMakeLists.txt),
// which allows a test two launches.
inline constexpr auto kLaunchWait = std::chrono::seconds(120);

// The full path of an executable on PATH (or in /usr/bin, /usr/sbin); empty when absent.
inline std::string findTool(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/usr/sbin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    for (const char* dir : {"/usr/bin/", "/usr/sbin/"}) {
        std::string candidate = std::string(dir) + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// What a Chromium peer needs: chromium and node on PATH and the node "ws" package in
// `nodeModules`. Fills the two paths; false when any of the three is missing.
inline bool findChromiumPeer(const std::string& nodeModules, std::string& chromium, std::string& node) {
    chromium = findTool("chromium");
    node = findTool("node");
    struct stat st {};
    const bool ws = stat((nodeModules + "/ws").c_str(), &st) == 0;
    return !chromium.empty() && !node.empty() && ws;
}

// Runs `args` (args[0] a full path, no shell) and returns its standard output; `status` gets the
// exit status (-1 when it could not be started). Standard error goes to /dev/null.
inline std::string runTool(const std::vector<std::string>& args, int& status) {
    status = -1;
    int out[2];
    if (pipe(out) != 0) return {};
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
        int st = 0;
        if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) status = WEXITSTATUS(st);
    }
    close(out[0]);
    return text;
}

// A port free on 127.0.0.1 for both UDP and TCP at this moment.
inline int freePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(t);
            continue;
        }
        socklen_t len = sizeof(a);
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(u);
        close(t);
        if (ok) return ntohs(a.sin_port);
    }
    return 0;
}

inline bool tcpReachable(int port) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(t);
    return ok;
}

// coturn's turnserver on 127.0.0.1 and a free port, with long-term credentials (user
// "lumatrine"), relaying between loopback peers over UDP and TCP (no TLS).
class TurnServer {
public:
    bool start(const std::string& binary, const std::string& password) {
        port_ = freePort();
        if (port_ == 0) return false;
        int relayLow = 40000 + (port_ % 10000);
        std::vector<std::string> args = {binary, "-n", "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1",
                                         "--listening-port", std::to_string(port_), "--lt-cred-mech", "--user",
                                         "lumatrine:" + password, "--realm", "lumatrine.test", "--allow-loopback-peers",
                                         "--no-tls", "--no-dtls", "--no-cli", "--min-port", std::to_string(relayLow),
                                         "--max-port", std::to_string(relayLow + 200), "--log-file", "stdout",
                                         "--pidfile", "/dev/null"};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = 0;
            return false;
        }
        // Ready once its TCP listener accepts; not when it ended first.
        auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
        while (!tcpReachable(port_)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    ~TurnServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

}  // namespace quorvel::engine::testing
