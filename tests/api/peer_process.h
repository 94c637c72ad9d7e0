#pragma once
// A second party of an end-to-end test in a process of its own (the client and the media globals
// are process-wide): this test program again, running one disabled test, with the parent's
// environment and a few more variables. The two processes speak through small files in a folder
// both see.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/api/client_fixture.h"

namespace clienttest {

// A note from one process to the other: written whole (a rename), read when it is there.
inline void writeNote(const std::string& path, const std::string& text) {
    std::ofstream(path + ".tmp") << text;
    std::filesystem::rename(path + ".tmp", path);
}
inline std::string readNote(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// What the peer needs to reach the parent's local server and share its stored state.
inline std::vector<std::string> peerServerEnvironment(quorvel::localserver::LocalServer& server) {
    return {"LUMATRINE_CLIENT_STATE_DIR=" + stateFolder(),
            "LUMATRINE_PEER_CHAT=" + server.host() + ":" + std::to_string(server.chatPort()),
            "LUMATRINE_PEER_REST=" + server.restUrl()};
}

// In the peer: the process's client, started against the parent's server (a private deployment
// over plain connections on loopback), its work folder `workPath`. Null when it cannot start.
inline std::shared_ptr<QVClient> startPeerClient(const std::string& workPath) {
    const char* chat = std::getenv("LUMATRINE_PEER_CHAT");
    const char* rest = std::getenv("LUMATRINE_PEER_REST");
    if (!chat || !rest || !std::getenv("LUMATRINE_CLIENT_STATE_DIR")) return nullptr;
    stateFolder();
    const std::string chatAddress = chat;
    auto options = QVOptions::optionsWithAppkey(kApp);
    options->setWorkPath(workPath);
    options->setEnableDnsConfig(false);
    options->setChatServer(chatAddress.substr(0, chatAddress.find(':')));
    options->setChatPort(std::stoi(chatAddress.substr(chatAddress.find(':') + 1)));
    options->setRestServer(std::string(rest));
    options->setUsingHttps(false);
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    auto flags = std::make_shared<apitest::FakeFlagSource>();
    flags->set(quorvel::platform::kReachabilityReachable);
    qvsdk::QVClientSeam::setReachability(*client, QVReachability::initWithReachabilityRef(flags));
    if (client->initializeSDKWithOptions(options) != nullptr) return nullptr;
    return client;
}

// The peer's process: started by the constructor (pid -1 when the fork failed), ended by the
// destructor when the test did not wait for it itself (a test that stopped early).
class PeerProcess {
public:
    PeerProcess(const std::string& disabledTest, const std::vector<std::string>& extraEnvironment) {
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        // Everything the child needs is made before the fork: between fork and exec a child of a
        // threaded process may only make async-signal-safe calls.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exeArg = exe, also = "--gtest_also_run_disabled_tests", filter = "--gtest_filter=" + disabledTest;
        char* argv[] = {exeArg.data(), also.data(), filter.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(exe.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    ~PeerProcess() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status_, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits for the process to end: true when it exited with 0.
    bool exitedCleanly() {
        if (pid_ <= 0) return false;
        if (!waited_) waited_ = ::waitpid(pid_, &status_, 0) == pid_;
        return waited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    int status() const { return status_; }
    // Ends the process at once, as a crash or a kill would (nothing of it runs any more).
    void killNow() {
        if (pid_ <= 0 || waited_) return;
        ::kill(pid_, SIGKILL);
        waited_ = ::waitpid(pid_, &status_, 0) == pid_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool waited_ = false;
};

}  // namespace clienttest
