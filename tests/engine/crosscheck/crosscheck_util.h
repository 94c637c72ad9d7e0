#pragma once
// Helpers the cross-checks with outside tools share: finding a tool, running it and reading what
// it prints.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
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

}  // namespace quorvel::engine::testing
