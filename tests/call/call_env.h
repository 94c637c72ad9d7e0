#pragma once
// Clients of the local server with real call managers, scripted media and recording listeners,
// and a capture of every CONFERENCE item the server routes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conferencebody.pb.h"
#include "redud.pb.h"
#include "src/call/qvcallmanager.h"
#include "src/core/qvchatclient.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "tests/call/call_test_support.h"
#include "tests/support/test_env.h"
#include "tools/localserver/callservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::calltest {

inline constexpr const char* kApp = "org#app";

// One routed CONFERENCE item as the server saw it.
struct CapturedItem {
    std::string from;
    std::string to;  // empty: the service
    std::string payload;
    pb::ConferenceBody body;
    int op = -1;  // "op" of the content, -1 without
    int64_t atMs = 0;  // nominal clock
    localserver::ChatService::Sender sender;
    pb::Meta item;
};

class ServerCapture {
public:
    explicit ServerCapture(localserver::LocalServer& server) : mServer(server) {
        server.chat().setItemHandler(
            pb::Meta::CONFERENCE,
            [this](const localserver::ChatService::Sender& sender, const pb::Meta& item, uint64_t serverId) {
                CapturedItem c;
                c.from = sender.user;
                c.to = item.to().name();
                c.payload = item.payload();
                c.body.ParseFromString(item.payload());
                const std::string& content = c.body.content();
                const auto at = content.find("\"op\":");
                if (at != std::string::npos) c.op = std::atoi(content.c_str() + at + 5);
                c.atMs = platform::Clock::nowMs();
                c.sender = sender;
                c.item = item;
                const bool drop = (dropServiceRequests && c.to.empty()) || (!c.to.empty() && c.op == dropPeerOp);
                const bool hold = holdServiceRequests && c.to.empty();
                {
                    std::lock_guard<std::mutex> g(mMutex);
                    mItems.push_back(c);
                    if (hold) mHeld.push_back(Held{sender, item, serverId});
                }
                journal.add(c.from + ">" + (c.to.empty() ? "service" : c.to) + ":" + std::to_string(c.op) + ":" +
                            c.body.session_id());
                if (drop || hold) return static_cast<int>(pb::Status::OK);
                if (!c.to.empty() && relayPastCallService) return mServer.chat().deliverToUser(sender, item, serverId);
                return mServer.call().route(sender, item, serverId);
            });
    }
    std::vector<CapturedItem> items() {
        std::lock_guard<std::mutex> g(mMutex);
        return mItems;
    }
    std::vector<CapturedItem> matching(const std::string& from, const std::string& to, int op) {
        std::vector<CapturedItem> out;
        for (auto& c : items()) {
            if (c.from == from && c.to == to && c.op == op) out.push_back(c);
        }
        return out;
    }

    // Lets the service answer the requests held so far, in order, and stops holding.
    void releaseHeld() {
        std::vector<Held> held;
        {
            std::lock_guard<std::mutex> g(mMutex);
            holdServiceRequests = false;
            held.swap(mHeld);
        }
        for (auto& h : held) mServer.call().route(h.sender, h.item, h.serverId);
    }

    Journal journal;  // "<from>><to>:<op>:<session id>"
    std::atomic<bool> dropServiceRequests{false};
    // Items to a user with this "op" are captured and not routed (-1: none).
    std::atomic<int> dropPeerOp{-1};
    // Requests to the service are kept unanswered until releaseHeld.
    std::atomic<bool> holdServiceRequests{false};
    // Items to a user are relayed as they are, unseen by the call service: a server that does
    // not end the calls of a session it ends.
    std::atomic<bool> relayPastCallService{false};

private:
    struct Held {
        localserver::ChatService::Sender sender;
        pb::Meta item;
        uint64_t serverId;
    };
    localserver::LocalServer& mServer;
    std::mutex mMutex;
    std::vector<CapturedItem> mItems;
    std::vector<Held> mHeld;
};

// One logged-in device with its call manager.
struct CallDevice {
    test::TempDir dir;
    std::unique_ptr<QVChatClient> client;
    QVCallManager* calls = nullptr;
    ScriptedProxy proxy;
    RecordingCallListener listener;
    std::string user;

    // `device` tells apart two devices of one user (their own uuid and media side).
    CallDevice(const localserver::LocalServer& server, const std::string& name, const std::string& device = "")
        : proxy(device.empty() ? name : name + "-" + device), user(name) {
        std::filesystem::create_directories(dir.path() + "/work");
        auto configs = std::make_shared<QVChatConfigs>(dir.path() + "/resource", dir.path() + "/work", kApp, 0);
        configs->deviceUUID = "uuid-" + name + (device.empty() ? "" : "-" + device);
        configs->deviceName = "device " + name;
        configs->usingHttps = false;
        QVServiceEndpoints endpoints;
        endpoints.serverListHost = server.hostPort();
        endpoints.serverListFallbackAddress = server.hostPort();
        endpoints.tcpResolverAddress = server.host();
        endpoints.tcpResolverFixedAddress1 = server.host();
        endpoints.tcpResolverFixedAddress2 = server.host();
        configs->privateConfigs()->serviceEndpoints = endpoints;
        client = createDefaultChatClient(configs);
        calls = dynamic_cast<QVCallManager*>(client->getCallManager());
        if (calls) {
            calls->setRtcProxy(&proxy);
            calls->addListener(&listener);
        }
    }
    ~CallDevice() {
        client->logout();
        if (calls) {
            calls->waitForPostedEvents(5000);
            calls->removeListener(&listener);
            calls->setRtcProxy(nullptr);
        }
        client.reset();
    }
    bool login(const std::string& password = "pw") { return client->login(user, password)->mErrorCode == 0; }
};

}  // namespace quorvel::calltest
