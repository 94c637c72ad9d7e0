#pragma once
// The HTTP side of the local server: the server list and the REST account calls.
//
//   GET    /quorvel/server.json                         the server list (query ignored)
//   POST   /<org>/<app>/users                           account creation {"username", "password"}
//   POST   /<org>/<app>/token                           {"grant_type": "password", "username", "password"}
//   GET    /<org>/<app>/security                        public key and whether the payload cipher is on
//   GET    /<org>/<app>/users/<user>/resources          the user's logged-in devices
//   DELETE /<org>/<app>/users/<user>/disconnect[/<res>] logs one or all devices out
//
// The last three need "Authorization: Bearer <token>" of the application (devices and kicks: of
// that user). Answers are JSON; errors carry "error" and "error_description".
//
// Every connection is served on a thread of its own while it lasts (threads are reused), one
// request per connection; a burst of connections waits in a wide listen backlog.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace quorvel::localserver {

class Accounts;
class ChatService;
class ServerLog;

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 0;                // 0: a free port
    std::string advertisedHost;  // host named in the server list; empty: `host`
    bool encryption = false;     // what the security answer says
    int readTimeoutSec = 5;      // how long one read waits for the client's next bytes
};

class HttpService {
public:
    HttpService(HttpOptions options, Accounts& accounts, ChatService& chat, const ServerLog& log);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    bool start(std::string* error = nullptr);
    void stop();
    int port() const { return mPort.load(); }

    // The server-list document as it is served now.
    std::string serverListDocument() const;

    // Route tables of later features are added here, before start().
    httplib::Server& server() { return *mServer; }

private:
    void addRoutes();

    const HttpOptions mOptions;
    Accounts& mAccounts;
    ChatService& mChat;
    const ServerLog& mLog;
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
    std::atomic<int> mPort{0};
    std::atomic<int> mListenSocket{-1};  // the listening socket, once made
    std::atomic<bool> mServing{false};  // the server thread is in its loop or about to enter it
};

}  // namespace quorvel::localserver
