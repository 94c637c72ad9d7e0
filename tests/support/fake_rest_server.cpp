#include "tests/support/fake_rest_server.h"

#include <httplib.h>
#include <rapidjson/document.h>

#include "platform/clock.h"

namespace quorvel::test {

FakeReply ReplyGate::hold(FakeReply reply, double scaleOnArrival) {
    reply.onArrival = [scaleOnArrival, released = mReleased] {
        if (scaleOnArrival > 0) platform::Clock::setTimeScale(scaleOnArrival);
        released.wait();
    };
    return reply;
}

void ReplyGate::release() {
    std::call_once(mOnce, [this] { mRelease.set_value(); });
}

void FakeRoute::queue(FakeReply reply) {
    std::lock_guard<std::mutex> g(mMutex);
    mReplies.push_back(std::move(reply));
}

bool FakeRoute::take(FakeReply& reply) {
    std::lock_guard<std::mutex> g(mMutex);
    if (mReplies.empty()) return false;
    reply = mReplies.front();
    mReplies.pop_front();
    return true;
}

void FakeRoute::record(RecordedRequest request) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(mMutex);
        mRequests.push_back(std::move(request));
        hook = mArrivalHook;
    }
    if (hook) hook();
}

void FakeRoute::setArrivalHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(mMutex);
    mArrivalHook = std::move(hook);
}

std::vector<RecordedRequest> FakeRoute::requests() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mRequests;
}

void FakeRoute::enter() {
    const int now = mInFlight.fetch_add(1) + 1;
    int seen = mMaxInFlight.load();
    while (now > seen && !mMaxInFlight.compare_exchange_weak(seen, now)) {
    }
}

size_t FakeRoute::count() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mRequests.size();
}

namespace {

RecordedRequest recordOf(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    // The path as sent, before the server decodes its escapes.
    r.path = req.target.substr(0, req.target.find('?'));
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.rawQuery = req.target.substr(q + 1);
    return r;
}

void answer(httplib::Response& res, const FakeReply& reply) {
    if (reply.onArrival) reply.onArrival();
    if (reply.delayMs > 0) platform::Clock::sleepMs(reply.delayMs);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
}

// The bearer token of a request, empty when there is none.
std::string bearer(const std::string& authorization) {
    const std::string prefix = "Bearer ";
    return authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : std::string();
}

}  // namespace

FakeRestServer::FakeRestServer(HttpTestServer::Tls tls) : mServer(tls) {
    auto& s = mServer.server();
    s.Post("/org/app/token", [this](const httplib::Request& req, httplib::Response& res) {
        token.record(recordOf(req));
        FakeReply reply;
        if (token.take(reply)) return answer(res, reply);
        rapidjson::Document body;
        body.Parse(req.body.c_str());
        std::string user, password, grant;
        if (!body.HasParseError() && body.IsObject()) {
            if (body.HasMember("username") && body["username"].IsString()) user = body["username"].GetString();
            if (body.HasMember("password") && body["password"].IsString()) password = body["password"].GetString();
            if (body.HasMember("grant_type") && body["grant_type"].IsString()) grant = body["grant_type"].GetString();
        }
        std::string expected;
        bool known = false;
        {
            std::lock_guard<std::mutex> g(mMutex);
            auto it = mAccounts.find(user);
            known = it != mAccounts.end();
            if (known) expected = it->second;
        }
        if (grant != "password" || !known) return answer(res, FakeReply{404, R"({"error":"user_not_found"})"});
        if (password != expected) return answer(res, FakeReply{400, R"({"error":"invalid_grant"})"});
        answer(res, FakeReply{200, R"({"access_token":")" + issue(user) + R"(","expires_in":5184000})"});
    });
    s.Get("/org/app/security", [this](const httplib::Request& req, httplib::Response& res) {
        security.record(recordOf(req));
        FakeReply reply;
        if (security.take(reply)) return answer(res, reply);
        if (tokenOwner(bearer(req.get_header_value("Authorization"))).empty()) {
            return answer(res, FakeReply{401, R"({"error":"unauthorized"})"});
        }
        std::lock_guard<std::mutex> g(mMutex);
        answer(res, FakeReply{200, R"({"data":)" + mSecurity + "}"});
    });
    s.Get(R"(/org/app/users/([^/]+)/resources)", [this](const httplib::Request& req, httplib::Response& res) {
        resources.record(recordOf(req));
        FakeReply reply;
        if (resources.take(reply)) return answer(res, reply);
        const std::string user = req.matches[1];
        if (tokenOwner(bearer(req.get_header_value("Authorization"))) != user) {
            return answer(res, FakeReply{401, R"({"error":"unauthorized"})"});
        }
        std::string data = "[";
        {
            std::lock_guard<std::mutex> g(mMutex);
            const auto& list = mDevices[user];
            for (size_t i = 0; i < list.size(); ++i) data += (i ? "," : "") + list[i];
        }
        answer(res, FakeReply{200, R"({"data":)" + data + "]}"});
    });
    s.Delete(R"(/org/app/users/([^/]+)/disconnect(/.+)?)", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
        disconnect.record(recordOf(req));
        FakeReply reply;
        if (disconnect.take(reply)) return answer(res, reply);
        const std::string user = req.matches[1];
        if (tokenOwner(bearer(req.get_header_value("Authorization"))) != user) {
            return answer(res, FakeReply{401, R"({"error":"unauthorized"})"});
        }
        answer(res, FakeReply{200, R"({"data":{"result":true}})"});
    });
    mStarted = mServer.start();
}

void FakeRestServer::addAccount(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> g(mMutex);
    mAccounts[user] = password;
}

void FakeRestServer::setDevices(const std::string& user, std::vector<std::string> deviceObjects) {
    std::lock_guard<std::mutex> g(mMutex);
    mDevices[user] = std::move(deviceObjects);
}

void FakeRestServer::setSecurity(const std::string& dataObjectJson) {
    std::lock_guard<std::mutex> g(mMutex);
    mSecurity = dataObjectJson;
}

void FakeRestServer::revokeTokens() {
    std::lock_guard<std::mutex> g(mMutex);
    mTokens.clear();
}

std::string FakeRestServer::tokenOwner(const std::string& token) const {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mTokens.find(token);
    return it == mTokens.end() ? std::string() : it->second;
}

int FakeRestServer::tokensIssued() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mIssued;
}

std::string FakeRestServer::issue(const std::string& user) {
    std::lock_guard<std::mutex> g(mMutex);
    const std::string t = "tok-" + user + "-" + std::to_string(++mIssued);
    mTokens[t] = user;
    return t;
}

FakeServerListService::FakeServerListService(HttpTestServer::Tls tls) : mServer(tls) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        list.record(recordOf(req));
        list.enter();
        FakeReply reply;
        if (!list.take(reply)) {
            std::lock_guard<std::mutex> g(mMutex);
            reply = FakeReply{200, mDocument};
        }
        answer(res, reply);
        list.leave();
    };
    mServer.server().Get("/quorvel/server.json", handler);
    mServer.server().Get("/custom/list.json", handler);
    mStarted = mServer.start();
}

std::string FakeServerListService::customUrl() const { return mServer.url("/custom/list.json?tenant=a%20b"); }

void FakeServerListService::setDocument(const std::string& json) {
    std::lock_guard<std::mutex> g(mMutex);
    mDocument = json;
}

}  // namespace quorvel::test
