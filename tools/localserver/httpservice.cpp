#include "tools/localserver/httpservice.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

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

// Runs every connection on a thread of its own, so that a client sending its request slowly
// holds its own thread only, never the one another client's request needs (the descriptor limit
// bounds how many there are). A thread that has ended is joined at the next connection or at the
// shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            reapLocked();
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto job = std::make_shared<std::function<void()>>(std::move(fn));
            try {
                std::thread thread([done, job] {
                    platform::setCurrentThreadName("lsrv-http-c");
                    (*job)();
                    done->store(true);
                });
                mWorkers.push_back({std::move(thread), done});
                return;
            } catch (const std::system_error&) {
                // No thread to be had: the accepting thread serves this connection itself.
                fn = std::move(*job);
            }
        }
        fn();
    }

    void shutdown() override {
        std::vector<Worker> all;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            all.swap(mWorkers);
        }
        for (Worker& worker : all) worker.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reapLocked() {
        for (auto it = mWorkers.begin(); it != mWorkers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = mWorkers.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mMutex;
    std::vector<Worker> mWorkers;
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
    mServer->new_task_queue = [] { return new ConnectionThreads(); };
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
