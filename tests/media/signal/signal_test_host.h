/*
 * Lets a test play both the application and the network around one client object. The client calls
 * into FakeHost, which stores each call first, then runs the test's callback, and only then reads
 * the status it returns. SignalTest owns the host and the client, steps sessions and rtc
 * connections through their state transfers with fire(), and shrinks nominal time so that
 * pumpUntil() can wait out real time-outs. LogCapture is shared by the whole process, so SetUp
 * empties it before installing the sink and TearDown takes the sink out again.
 */
#pragma once
// A host for the signalling client in tests: records every event and frame, answers events and
// sends with programmable statuses, captures the log sink, and drives the periodic check.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/xsignalclient.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignaltsx.h"
#include "platform/clock.h"

namespace quorvel::xsig::test {

// Every line the log sink received since the last clear (process-wide, like the sink).
class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }
    // The sink is a plain function pointer with no context argument, so it reaches its storage
    // through instance(). The line is built from the given length, not up to a terminator, so a
    // '\0' counted in len stays in the stored string.
    static void sink(const char* text, int len) {
        auto& c = instance();
        std::lock_guard<std::mutex> lock(c.mMutex);
        c.mLines.emplace_back(text, static_cast<size_t>(len));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy made under the lock, so a caller can walk it while other threads keep
        // logging.
        return mLines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }
    bool contains(const std::string& part) {
        // Goes through lines() without holding mMutex itself: std::mutex is not recursive, and
        // locking here as well would deadlock.
        for (const auto& l : lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

class FakeHost : public xsignal_client_hooks {
public:
    int32_t sendString(const std::string& connId, const char* text, size_t length) override {
        frames.push_back({connId, std::string(text, length)});
        if (onSend) onSend(frames.back().text);
        // Read after onSend has run, so the callback can still choose the status of the very send
        // it is looking at.
        return sendStatus;
    }
    int32_t sessionEvent(const xsignal_event& event) override {
        events.push_back(event);
        if (onEvent) onEvent(event);
        // Looked up after onEvent, so a callback may set the answer for the current event. An id
        // without an entry is answered with 0.
        auto it = eventStatus.find(event.id);
        return it == eventStatus.end() ? 0 : it->second;
    }

    std::vector<int32_t> eventIds() const {
        std::vector<int32_t> ids;
        for (const auto& e : events) ids.push_back(e.id);
        return ids;
    }
    size_t count(int32_t id) const {
        size_t n = 0;
        for (const auto& e : events) n += e.id == id;
        return n;
    }
    // Searches from the newest event back. The pointer refers into `events`, so it holds only
    // until the next event is recorded or clear() is called; null means no such event.
    const xsignal_event* last(int32_t id) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->id == id) return &*it;
        }
        return nullptr;
    }
    // The frames parsed as JSON objects.
    std::vector<std::shared_ptr<rapidjson::Document>> parsedFrames() const {
        std::vector<std::shared_ptr<rapidjson::Document>> out;
        for (const auto& f : frames) {
            // A rapidjson Document cannot be copied, so shared pointers keep the returned vector
            // copyable.
            auto d = std::make_shared<rapidjson::Document>();
            d->Parse(f.text.c_str());
            out.push_back(d);
        }
        return out;
    }
    std::vector<int> frameOps() const {
        std::vector<int> ops;
        // A frame that is not an object or has no "op" gives -1 and keeps its place, so positions
        // match `frames`. An "op" that is present must be an int, as GetInt() requires.
        for (const auto& d : parsedFrames()) ops.push_back(d->IsObject() && d->HasMember("op") ? (*d)["op"].GetInt() : -1);
        return ops;
    }
    // Drops only what was recorded; programmed statuses and callbacks stay in force.
    void clear() {
        events.clear();
        frames.clear();
    }

    struct Frame {
        std::string connId;
        std::string text;
    };
    std::vector<xsignal_event> events;
    std::vector<Frame> frames;
    std::map<int32_t, int32_t> eventStatus;
    int32_t sendStatus = 0;
    std::function<void(const xsignal_event&)> onEvent;
    std::function<void(const std::string&)> onSend;
};

inline std::string argStrOf(const xsignal_event* e) { return e && e->argStr ? *e->argStr : std::string("<none>"); }
// Returns distinct marker texts for a missing event and a missing key, so a failed comparison
// shows which it was. Integers come back as decimal text, for example 5 as "5".
inline std::string extraStr(const xsignal_event* e, const std::string& key) {
    if (!e) return "<no event>";
    const auto* v = e->extra(key);
    if (!v) return "<absent>";
    if (auto* s = std::get_if<std::string>(v)) return *s;
    return std::to_string(std::get<int64_t>(*v));
}

// A "tryTicket" request for `connId` whose ticket names `url`, `type` and the other fields.
inline std::string tryTicketRequest(const std::string& connId, const std::string& url = "wss://media.example/ws",
                                    const std::string& type = "conf", const std::string& ticketSecret = "tk-secret",
                                    const std::string& extraMembers = "") {
    // The ticket is a JSON text carried inside a JSON string. It is written out completely first,
    // and the second writer then escapes its quotes when it is added under "ticket".
    rapidjson::StringBuffer tb;
    rapidjson::Writer<rapidjson::StringBuffer> tw(tb);
    tw.StartObject();
    tw.Key("url");
    tw.String(url.c_str());
    tw.Key("type");
    tw.String(type.c_str());
    tw.Key("memName");
    tw.String("alice");
    tw.Key("confrId");
    tw.String("conf42");
    tw.Key("token");
    tw.String(ticketSecret.c_str());
    tw.EndObject();
    rapidjson::StringBuffer rb;
    rapidjson::Writer<rapidjson::StringBuffer> rw(rb);
    rw.StartObject();
    rw.Key("op");
    rw.String("tryTicket");
    rw.Key("connId");
    rw.String(connId.c_str());
    rw.Key("ticket");
    rw.String(tb.GetString());
    rw.EndObject();
    std::string text = rb.GetString();
    // Cuts the closing brace and adds raw members, so the argument needs no comma or braces of its
    // own: "pubtype":2 turns ...} into ...,"pubtype":2}.
    if (!extraMembers.empty()) text = text.substr(0, text.size() - 1) + "," + extraMembers + "}";
    return text;
}

class SignalTest : public ::testing::Test {
protected:
    // 1 nominal second is 1 real millisecond: state time-outs pass in milliseconds.
    static constexpr double kTimeScale = 0.001;

    void SetUp() override {
        LogCapture::instance().clear();
        xsignal_set_log_func(&LogCapture::sink);
        client.netStatus = 1;
    }
    void TearDown() override { xsignal_set_log_func(nullptr); }

    std::shared_ptr<xsignal_session> addSession(const std::string& connId, const std::string& request = "") {
        std::ostringstream err;
        auto s = xsignal_session::create((request.empty() ? tryTicketRequest(connId) : request).c_str(), err);
        EXPECT_TRUE(s) << err.str();
        // Puts the session straight into the client's table, without going through the client's
        // own try-ticket call, so no state transfer has run yet.
        if (s) client.sessions.emplace(connId, s);
        return s;
    }
    int32_t fire(const std::shared_ptr<xsignal_session>& s, xstate_event_t ev, const char* origin = "test") {
        return xsignal_client_exec_session_state_transfer(client, s, ev, origin);
    }
    int32_t fire(const std::shared_ptr<xsignal_rtcconn>& r, xstate_event_t ev, const char* origin = "test") {
        return xsignal_client_exec_rtc_state_transfer(client, r, ev, origin);
    }
    // A session taken to entered: trytkt, conn-up, enter answered with session id "S1".
    std::shared_ptr<xsignal_session> enteredSession(const std::string& connId) {
        auto s = addSession(connId);
        fire(s, XSTATE_EVENT_TRYTKT);
        fire(s, XSTATE_EVENT_CONN_UP);
        // Set by hand because no answer frame is parsed on this path; the event alone moves the
        // state.
        s->sessId = "S1";
        fire(s, XSTATE_EVENT_ENTER_RSP_OK);
        EXPECT_EQ(s->state.id, XSESSION_STATE_ENTERED);
        return s;
    }

    // Runs the periodic check until `done` holds; fails after 10 real seconds.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tested before the first check, so one that already holds returns
        // without driving the client.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            xsignal_client_timer_check(client);
            std::this_thread::yield();
        }
        return true;
    }

    // Declaration order matters: the time scale is in force before the client is built and
    // outlives it, and the host whose address the client receives is built before it and destroyed
    // after it.
    platform::ScopedTimeScale scale{kTimeScale};
    FakeHost host;
    xsignal_client_st client{&host};
};

}  // namespace quorvel::xsig::test
