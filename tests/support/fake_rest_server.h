#pragma once
// Local stand-ins for the REST server of the account calls and for the
// server-list service, on the shared HTTP(S) test server.
//
// Each route answers from a queue of scripted replies first (status, body and
// a delay in nominal milliseconds, so that the test time scale shortens it)
// and otherwise with its normal behaviour. Every request is recorded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace quorvel::test {

struct FakeReply {
    int status = 200;
    std::string body;
    int64_t delayMs = 0;  // nominal; scaled by the clock's time scale
    // Runs on the server's thread when the request that takes this reply has arrived, before the
    // delay and the answer (a test may change the time scale there, or hold the answer back).
    std::function<void()> onArrival = nullptr;
};

// Holds back the answers of the replies it made until it is released or destroyed (declared
// after the servers that answer with them, it lets them go before those servers stop).
class ReplyGate {
public:
    ReplyGate() : mReleased(mRelease.get_future().share()) {}
    ~ReplyGate() { release(); }
    ReplyGate(const ReplyGate&) = delete;
    ReplyGate& operator=(const ReplyGate&) = delete;

    // `reply`, held: once its request has arrived the time scale is set to `scaleOnArrival`
    // (when above 0), then the answer waits for the release.
    FakeReply hold(FakeReply reply, double scaleOnArrival = 0);
    void release();

private:
    std::promise<void> mRelease;
    std::shared_future<void> mReleased;
    std::once_flag mOnce;
};

struct RecordedRequest {
    std::string method;
    std::string path;  // as sent, escapes not decoded
    std::string body;
    std::string authorization;
    std::multimap<std::string, std::string> query;
    std::string rawQuery;  // the query text exactly as sent (after "?")
};

// Scripted replies and the record of requests of one route.
class FakeRoute {
public:
    void queue(FakeReply reply);
    // Takes the next scripted reply; false when none is queued.
    bool take(FakeReply& reply);
    void record(RecordedRequest request);
    // Runs on the server's thread as each request of the route arrives, before it is answered
    // (a test may change the time scale there: the request's own time-out is fixed by then).
    void setArrivalHook(std::function<void()> hook);
    std::vector<RecordedRequest> requests() const;
    size_t count() const;
    // Requests being answered right now, and the most at any one time.
    int inFlight() const { return mInFlight.load(); }
    int maxInFlight() const { return mMaxInFlight.load(); }
    void enter();
    void leave() { mInFlight.fetch_sub(1); }

private:
    std::atomic<int> mInFlight{0};
    std::atomic<int> mMaxInFlight{0};
    mutable std::mutex mMutex;
    std::deque<FakeReply> mReplies;
    std::vector<RecordedRequest> mRequests;
    std::function<void()> mArrivalHook;
};

// The REST server of one application "org/app": POST /org/app/token,
// GET /org/app/security, GET /org/app/users/<user>/resources,
// DELETE /org/app/users/<user>/disconnect[/<resource>].
class FakeRestServer {
public:
    explicit FakeRestServer(HttpTestServer::Tls tls = HttpTestServer::Tls::Off);
    bool ok() const { return mStarted; }
    int port() const { return mServer.port(); }

    // Accounts that may fetch a token (user → password).
    void addAccount(const std::string& user, const std::string& password);
    // Devices listed for a user (each one an object of the "data" array, as raw JSON).
    void setDevices(const std::string& user, std::vector<std::string> deviceObjects);
    void setSecurity(const std::string& dataObjectJson);
    // Forgets every token handed out so far (later requests with them get 401).
    void revokeTokens();

    FakeRoute token;
    FakeRoute security;
    FakeRoute resources;
    FakeRoute disconnect;

    // The user a token was issued to, empty when unknown.
    std::string tokenOwner(const std::string& token) const;
    int tokensIssued() const;

private:
    std::string issue(const std::string& user);

    HttpTestServer mServer;
    bool mStarted = false;
    mutable std::mutex mMutex;
    std::map<std::string, std::string> mAccounts;
    std::map<std::string, std::vector<std::string>> mDevices;
    std::string mSecurity = R"({"public_key":"PUBKEY","app_security_enabled":true})";
    std::map<std::string, std::string> mTokens;  // token → user
    int mIssued = 0;
};

// The server-list service: GET /quorvel/server.json (and a custom path) answers
// the current document.
class FakeServerListService {
public:
    explicit FakeServerListService(HttpTestServer::Tls tls = HttpTestServer::Tls::Off);
    bool ok() const { return mStarted; }
    int port() const { return mServer.port(); }
    // "127.0.0.1:PORT": what the settings take as server-list host or fallback address.
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(mServer.port()); }
    // The URL of the custom path "/custom/list.json" (with a query of its own).
    std::string customUrl() const;

    void setDocument(const std::string& json);
    // Replies of /quorvel/server.json and of the custom path.
    FakeRoute list;

private:
    HttpTestServer mServer;
    bool mStarted = false;
    mutable std::mutex mMutex;
    std::string mDocument;
};

}  // namespace quorvel::test
