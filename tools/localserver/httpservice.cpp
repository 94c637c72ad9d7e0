#include "tools/localserver/httpservice.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "statisticsbody.pb.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/chatservice.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"
#include "tools/localserver/serverwire.h"

namespace quorvel::localserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void key(Writer& w, const char* name, const std::string& value) {
    w.Key(name);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

void reply(httplib::Response& res, int status, const rapidjson::StringBuffer& body) {
    res.status = status;
    res.set_content(body.GetString(), body.GetSize(), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& error, const std::string& description) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "error", error);
    key(w, "error_description", description);
    w.EndObject();
    reply(res, status, buffer);
}

// "org#app" from the first two path captures.
std::string appOf(const httplib::Request& req) {
    return std::string(req.matches[1]) + "#" + std::string(req.matches[2]);
}

// The string members of a JSON object body; false when the body is no JSON object.
bool readBody(const httplib::Request& req, std::map<std::string, std::string>& members) {
    rapidjson::Document parsed;
    parsed.Parse(req.body.c_str(), req.body.size());
    const rapidjson::Document& doc = parsed;  // const iterators compare unambiguously
    if (doc.HasParseError() || !doc.IsObject()) return false;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (it->value.IsString()) {
            members[it->name.GetString()] = std::string(it->value.GetString(), it->value.GetStringLength());
        }
    }
    return true;
}

// Serves every connection on a thread of its own while it lasts, so that a client sending its
// request slowly holds its own thread only, never the one another client's request needs (the
// descriptor limit bounds how many there are). Threads are reused: the accepting thread queues the
// connection and wakes an idle thread, and starts a new one only when no idle thread is left for
// it, so a burst of honest clients costs no thread start each. Up to kHttpKeptIdleThreads idle
// threads stay; one beyond them that has waited kHttpIdleThreadEndMs for a connection ends, and
// the next thread to end joins it.
class ConnectionWorkers final : public httplib::TaskQueue {
public:
    explicit ConnectionWorkers(const ServerLog& log) : mLog(log) {}
    ~ConnectionWorkers() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mJobs.push_back(std::move(fn));
        // Each idle thread takes one queued connection when it wakes.
        if (mJobs.size() <= mIdle) {
            mWake.notify_one();
            return;
        }
        try {
            const auto self = mThreads.emplace(mThreads.end());
            try {
                *self = std::thread([this, self] { run(self); });
            } catch (...) {
                mThreads.erase(self);
                throw;
            }
            return;
        } catch (const std::system_error&) {
        }
        // No thread to be had. A serving thread takes the connection when it is done with its own;
        // without any, the accepting thread serves it itself.
        if (!mThreads.empty()) return;
        std::function<void()> job = std::move(mJobs.back());
        mJobs.pop_back();
        lock.unlock();
        job();
    }

    void shutdown() override {
        std::list<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mShutdown = true;
            all.swap(mThreads);
            if (mEnded.joinable()) all.push_back(std::move(mEnded));
        }
        mWake.notify_all();
        // Queued connections are still served (and closed) before the threads end.
        for (std::thread& thread : all) thread.join();
    }

private:
    void run(std::list<std::thread>::iterator self) {
        platform::setCurrentThreadName("lsrv-http-c");
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            while (mJobs.empty() && !mShutdown) {
                ++mIdle;
                const bool woken = platform::Clock::waitForMs(mWake, lock, kHttpIdleThreadEndMs,
                                                              [this] { return !mJobs.empty() || mShutdown; });
                --mIdle;
                if (!woken && mIdle >= kHttpKeptIdleThreads) return end(self, lock);
            }
            if (mJobs.empty()) return;  // shut down: shutdown() joins this thread
            std::function<void()> job = std::move(mJobs.front());
            mJobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // The server answers a handler's exception itself; anything else ends this
                // connection only.
                mLog.line("http connection failed inside the server");
            }
            lock.lock();
        }
    }

    // Leaves this thread's handle for the next ending thread (or shutdown) to join, and joins the
    // previous one, which has nothing left to do but return. (Not reached after shutdown(): a
    // thread then wakes for it and never times out.)
    void end(std::list<std::thread>::iterator self, std::unique_lock<std::mutex>& lock) {
        std::thread previous = std::move(mEnded);
        mEnded = std::move(*self);
        mThreads.erase(self);
        lock.unlock();
        if (previous.joinable()) previous.join();
    }

    const ServerLog& mLog;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mJobs;  // accepted connections no thread has taken yet
    std::list<std::thread> mThreads;           // threads that serve or wait
    std::thread mEnded;                        // a thread that ended and is not joined yet
    size_t mIdle = 0;                          // threads waiting for a connection
    bool mShutdown = false;
};

std::string bearer(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

}  // namespace

HttpService::HttpService(HttpOptions options, Accounts& accounts, ChatService& chat, const ServerLog& log)
    : mOptions(std::move(options)),
      mAccounts(accounts),
      mChat(chat),
      mLog(log),
      mServer(std::make_unique<httplib::Server>()) {
    mServer->set_payload_max_length(kMaxHttpBody);
    mServer->new_task_queue = [this] { return new ConnectionWorkers(mLog); };
    // The listening socket is made here; start() widens its backlog once it listens.
    mServer->set_socket_options([this](int sock) {
        httplib::default_socket_options(sock);
        mListenSocket = sock;
    });
    mServer->set_read_timeout(mOptions.readTimeoutSec, 0);
    // One request per connection: no idle keep-alive connection holds stop() up.
    mServer->set_keep_alive_max_count(1);
    mServer->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        // The path only: bodies carry passwords, headers tokens.
        mLog.line("http " + ServerLog::quote(req.method) + " " + ServerLog::quote(req.path) + " -> " +
                  std::to_string(res.status));
    });
    mServer->set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        mLog.line("http request failed inside the server");
        replyError(res, 500, "internal_error", "the request failed inside the server");
    });
    addRoutes();
}

HttpService::~HttpService() { stop(); }

bool HttpService::start(std::string* error) {
    if (mThread.joinable()) return true;
    int port = mOptions.port;
    if (port == 0) {
        port = mServer->bind_to_any_port(mOptions.host);
    } else if (!mServer->bind_to_port(mOptions.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        if (error) *error = "cannot listen on " + mOptions.host + ":" + std::to_string(mOptions.port);
        return false;
    }
    mPort = port;
    // The server listens with a backlog of a few connections; a burst beyond them would lose its
    // handshakes and retry a second later. Listening again only sets the backlog.
    if (::listen(mListenSocket.load(), kHttpListenBacklog) != 0) {
        mLog.line("http backlog stays small: listen failed with errno " + std::to_string(errno));
    }
    mServing = true;
    mThread = std::thread([this] {
        platform::setCurrentThreadName("lsrv-http");
        mServer->listen_after_bind();
        mServing = false;
    });
    // The server's stop() does nothing until its loop runs, so start() returns only then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHttpStartWaitSec);
    while (!mServer->is_running() && mServing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!mServer->is_running()) {
        if (error) *error = "the HTTP server did not start";
        stop();
        return false;
    }
    mLog.line("http listening on " + mOptions.host + ":" + std::to_string(port));
    return true;
}

void HttpService::stop() {
    if (!mThread.joinable()) return;
    // stop() acts only on a running loop: wait for the loop (or the thread's end), stop it once.
    while (mServing) {
        if (mServer->is_running()) {
            mServer->stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mThread.join();
}

std::string HttpService::serverListDocument() const {
    const std::string host = mOptions.advertisedHost.empty() ? mOptions.host : mOptions.advertisedHost;
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    auto hosts = [&](const char* section, int port, const std::string& protocol) {
        w.Key(section);
        w.StartObject();
        w.Key("hosts");
        w.StartArray();
        w.StartObject();
        key(w, "domain", host);
        key(w, "ip", host);
        key(w, "port", std::to_string(port));
        key(w, "protocol", protocol);
        w.EndObject();
        w.EndArray();
        w.EndObject();
    };
    w.StartObject();
    key(w, "file_version", "1");
    key(w, "deploy_name", "localserver");
    hosts("redud-im", mChat.port(), "tcp");
    hosts("rest", mPort.load(), "http");
    hosts("resolver", mPort.load(), "http");
    w.Key("serving_config");
    w.StartObject();
    key(w, "serving_type", "0");
    w.EndObject();
    w.EndObject();
    return buffer.GetString();
}

void HttpService::addRoutes() {
    httplib::Server& s = *mServer;

    s.Get("/quorvel/server.json", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(serverListDocument(), "application/json");
    });

    s.Post(R"(/([^/]+)/([^/]+)/users)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string app = appOf(req);
        std::map<std::string, std::string> body;
        if (!readBody(req, body)) return replyError(res, 400, "illegal_argument", "the body is no JSON object");
        const std::string user = Accounts::canonical(body["username"]);
        switch (mAccounts.create(app, user, body["password"])) {
            case Accounts::CreateResult::IllegalArgument:
                mLog.line("account " + ServerLog::quote(app) + "/" + ServerLog::quote(user) +
                          " refused: bad name or password");
                return replyError(res, 400, "illegal_argument", "username or password is not valid");
            case Accounts::CreateResult::Duplicate:
                mLog.line("account " + ServerLog::quote(app) + "/" + ServerLog::quote(user) + " refused: exists");
                return replyError(res, 400, "duplicate_unique_property_exists", "the username is taken");
            case Accounts::CreateResult::Created:
                break;
        }
        mLog.line("account " + ServerLog::quote(app) + "/" + ServerLog::quote(user) + " created");
        rapidjson::StringBuffer buffer;
        Writer w(buffer);
        w.StartObject();
        key(w, "action", "post");
        w.Key("entities");
        w.StartArray();
        w.StartObject();
        key(w, "username", user);
        w.Key("activated");
        w.Bool(true);
        w.EndObject();
        w.EndArray();
        w.EndObject();
        reply(res, 200, buffer);
    });

    s.Post(R"(/([^/]+)/([^/]+)/token)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string app = appOf(req);
        std::map<std::string, std::string> body;
        if (!readBody(req, body) || body["grant_type"] != "password") {
            return replyError(res, 400, "illegal_argument", "a password grant is expected");
        }
        const std::string user = Accounts::canonical(body["username"]);
        if (!mAccounts.exists(app, user)) {
            mLog.line("token for " + ServerLog::quote(app) + "/" + ServerLog::quote(user) + " refused: no such user");
            return replyError(res, 404, "service_resource_not_found", "the user does not exist");
        }
        if (!mAccounts.checkPassword(app, user, body["password"])) {
            mLog.line("token for " + ServerLog::quote(app) + "/" + ServerLog::quote(user) + " refused: wrong password");
            return replyError(res, 400, "invalid_grant", "invalid username or password");
        }
        const std::string token = mAccounts.issueToken(app, user);
        if (token.empty()) return replyError(res, 500, "internal_error", "no token could be made");
        mLog.line("token issued to " + ServerLog::quote(app) + "/" + ServerLog::quote(user));
        rapidjson::StringBuffer buffer;
        Writer w(buffer);
        w.StartObject();
        key(w, "access_token", token);
        w.Key("expires_in");
        w.Int64(mAccounts.tokenLifetimeMs() / 1000);
        w.Key("user");
        w.StartObject();
        key(w, "username", user);
        w.Key("activated");
        w.Bool(true);
        w.EndObject();
        w.EndObject();
        reply(res, 200, buffer);
    });

    s.Get(R"(/([^/]+)/([^/]+)/security)", [this](const httplib::Request& req, httplib::Response& res) {
        const auto owner = mAccounts.tokenOwner(bearer(req));
        if (!owner || owner->app != appOf(req)) return replyError(res, 401, "unauthorized", "no valid token");
        rapidjson::StringBuffer buffer;
        Writer w(buffer);
        w.StartObject();
        w.Key("data");
        w.StartObject();
        key(w, "public_key", wire::ServerKey::instance().publicPem());
        w.Key("app_security_enabled");
        w.Bool(mOptions.encryption);
        w.EndObject();
        w.EndObject();
        reply(res, 200, buffer);
    });

    // Device calls: the token must be the user's own.
    auto authorised = [this](const httplib::Request& req, httplib::Response& res, const std::string& user) {
        const auto owner = mAccounts.tokenOwner(bearer(req));
        if (!owner) {
            replyError(res, 401, "unauthorized", "no valid token");
            return false;
        }
        if (owner->app != appOf(req) || owner->user != user) {
            replyError(res, 403, "forbidden", "the token belongs to another user");
            return false;
        }
        return true;
    };

    s.Get(R"(/([^/]+)/([^/]+)/users/([^/]+)/resources)",
          [this, authorised](const httplib::Request& req, httplib::Response& res) {
              const std::string user = Accounts::canonical(req.matches[3]);
              if (!authorised(req, res, user)) return;
              rapidjson::StringBuffer buffer;
              Writer w(buffer);
              w.StartObject();
              w.Key("data");
              w.StartArray();
              for (const DeviceRecord& device : mChat.devices(appOf(req), user)) {
                  w.StartObject();
                  key(w, "res", device.resource);
                  key(w, "device_uuid", device.deviceUuid);
                  key(w, "device_name", device.deviceName);
                  w.EndObject();
              }
              w.EndArray();
              w.EndObject();
              reply(res, 200, buffer);
          });

    s.Delete(R"(/([^/]+)/([^/]+)/users/([^/]+)/disconnect(?:/([^/]+))?)",
             [this, authorised](const httplib::Request& req, httplib::Response& res) {
                 const std::string user = Accounts::canonical(req.matches[3]);
                 if (!authorised(req, res, user)) return;
                 const std::string resource = req.matches.size() > 4 ? std::string(req.matches[4]) : std::string();
                 const int ended = mChat.endSessions(appOf(req), user, resource,
                                                     quorvel::pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE);
                 mLog.line("kick " + ServerLog::quote(appOf(req)) + "/" + ServerLog::quote(user) + " " +
                           (resource.empty() ? "all devices" : "resource " + ServerLog::quote(resource)) + ": " +
                           std::to_string(ended) + " ended");
                 rapidjson::StringBuffer buffer;
                 Writer w(buffer);
                 w.StartObject();
                 w.Key("data");
                 w.StartObject();
                 w.Key("result");
                 // Kicking one device that is not logged in fails; kicking all never does.
                 w.Bool(resource.empty() || ended > 0);
                 w.EndObject();
                 w.EndObject();
                 reply(res, 200, buffer);
             });
}

}  // namespace quorvel::localserver
