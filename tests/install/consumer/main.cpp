// Starts the installed library against a local server (private deployment), logs a user in and
// out and drives the completions through the main queue on this thread.
//
//   consumer HOST CHAT_PORT REST_URL USER PASSWORD WORK_FOLDER

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/QVClient.h"
#include "platform/dispatch.h"

using quorvel::platform::MainQueue;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: consumer HOST CHAT_PORT REST_URL USER PASSWORD WORK_FOLDER\n");
        return 2;
    }
    MainQueue::setOwnThread(false);
    auto options = QVOptions::optionsWithAppkey("org#app");
    options->setWorkPath(argv[6]);
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string(argv[1]));
    options->setChatPort(std::atoi(argv[2]));
    options->setRestServer(std::string(argv[3]));
    options->setUsingHttps(false);
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) {
        std::fprintf(stderr, "start-up failed: %d %s\n", error->code(), error->errorDescription().c_str());
        return 1;
    }
    std::printf("version %s\n", client->version().c_str());

    bool loggedIn = false;
    int loginCode = -1;
    client->loginWithUsernamePasswordCompletion(argv[4], argv[5], [&](const std::string& name, std::shared_ptr<QVError> e) {
        loginCode = e ? e->code() : 0;
        loggedIn = true;
        std::printf("login %s: %d\n", name.c_str(), loginCode);
    });
    if (!MainQueue::drainUntil([&] { return loggedIn; }, 60000) || loginCode != 0) return 1;
    std::printf("connected: %s, user %s\n", client->isConnected() ? "yes" : "no",
                client->currentUsername().value_or("-").c_str());

    bool loggedOut = false;
    client->logout(false, [&](std::shared_ptr<QVError> e) {
        std::printf("logout: %d\n", e ? e->code() : 0);
        loggedOut = !e;
    });
    if (!MainQueue::drainUntil([&] { return loggedOut; }, 60000)) return 1;
    return client->isLoggedIn() ? 1 : 0;
}
