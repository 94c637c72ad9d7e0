#pragma once
// A recorder for tests of the protocol session: it implements every listener and handler
// interface, and the log handler, and writes each call (and each "SEND:" log line) into one
// ordered list of short texts that a test can compare or wait for.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "protocol/conferencebody.h"
#include "protocol/handlers.h"
#include "protocol/logsink.h"
#include "protocol/messagebody.h"
#include "protocol/mucbody.h"
#include "protocol/syncitems.h"

namespace quorvel::test {

using namespace quorvel::protocol;

class Recorder : public ConnectionListener,
                 public ChatHandler,
                 public RosterEventHandler,
                 public MucEventHandler,
                 public MultiDevicesEventHandler,
                 public CallEventHandler,
                 public SyncTrackHandler,
                 public LogHandler {
public:
    // "connect", "disconnect:<reason>", "pong", "redirect:<host>:<port>"
    void onConnect() override { add("connect"); }
    void onDisconnect(ConnectionError reason) override { add("disconnect:" + std::to_string(reason)); }
    void onPong() override { add("pong"); }
    void onRedirect(const std::string& host, int port) override { add("redirect:" + host + ":" + std::to_string(port)); }

    // "messages:<id>:<id>..."; answers as if an item could not be stored while `refuseStore` is set.
    bool handleMessageList(const std::vector<Message*>& messages, bool flag, std::string text) override {
        std::string line = "messages";
        for (const Message* message : messages) line += ":" + std::to_string(message->messageId());
        if (flag || !text.empty()) line += ":unexpected-arguments";
        add(line);
        return !refuseStore.load();
    }
    std::atomic<bool> refuseStore{false};
    // "roster:<op>:<from user>:<reason>:<version>"
    bool handleRosterEvent(RosterOperation op, const JID& from, std::string reason, std::string version) override {
        add("roster:" + std::to_string(op) + ":" + from.userName() + ":" + reason + ":" + version);
        return true;
    }
    // "muc:<op>:<group>"
    bool handleMUCOperation(const MUCBody& body) override {
        add("muc:" + std::to_string(body.operation()) + ":" + body.mucJid().userName());
        return true;
    }
    // "md-contact:<op>:<user>:<version>"
    bool handleMultiDevicesContactEvent(RosterOperation op, const std::string& user, const std::string& version) override {
        add("md-contact:" + std::to_string(op) + ":" + user + ":" + version);
        return true;
    }
    // "md-group:<op>:<group>:<target count>", with ":room" for a chat-room item
    bool handleMultiDevicesGroupEvent(MUCBody::Operation op, const std::string& groupId,
                                      const std::vector<JID*>& targets, bool isChatroom) override {
        add("md-group:" + std::to_string(op) + ":" + groupId + ":" + std::to_string(targets.size()) +
            (isChatroom ? ":room" : ""));
        return true;
    }
    // "conference:<session id>"
    bool handleConference(const Conference& conference) override {
        add("conference:" + conference.conferenceBody()->sessionId());
        return true;
    }
    // "answer:<meta id>" and "answer:<meta id>:tag<tag>"
    bool handleSync(const SyncDL& answer) override {
        add("answer:" + std::to_string(answer.metaId()));
        return true;
    }
    bool handleSync(const SyncDL& answer, int tag) override {
        add("answer:" + std::to_string(answer.metaId()) + ":tag" + std::to_string(tag));
        return true;
    }
    // Every line is kept; "SEND:" lines also become events "send:<dump>".
    void handleLog(LogLevel, LogArea, const std::string& message) override {
        std::lock_guard<std::mutex> guard(mutex_);
        logLines_.push_back(message);
        if (message.rfind("SEND:\n", 0) == 0) events_.push_back("send:" + message.substr(6));
        changed_.notify_all();
    }

    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    std::vector<std::string> logLines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return logLines_;
    }
    std::vector<std::string> eventsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& event : events()) {
            if (event.rfind(prefix, 0) == 0) out.push_back(event);
        }
        return out;
    }
    // Waits (nominal ms) until `count` events start with `prefix`.
    bool waitFor(const std::string& prefix, size_t count, int64_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return platform::Clock::waitForMs(changed_, lock, timeoutMs, [&] {
            size_t n = 0;
            for (const std::string& event : events_) {
                if (event.rfind(prefix, 0) == 0) ++n;
            }
            return n >= count;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
        logLines_.clear();
    }

protected:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::string> logLines_;
};

}  // namespace quorvel::test
