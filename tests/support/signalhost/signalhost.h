#pragma once
// A small host for the signalling client: it does what the media session manager does for the
// agent, over real WebSockets (Boost.Beast client), and records everything it sees.
//
// One thread runs the host's serial queue: every agent call, every call-back and every socket
// handler runs there. The host
//   - opens a WebSocket to the address of event 1002 and reports "connOpened", "connFail" or
//     "connClosed"; feeds every received text frame to the client; writes every frame the client
//     hands it on that session's socket; closes the socket after event 1008;
//   - sends "timerCheck" every timerIntervalMs nominal milliseconds (scaled by the platform
//     clock's time scale), or only when the caller says tick() (timerIntervalMs 0);
//   - answers events with scripted statuses (0 by default), and follows 1050 (create an offer)
//     and 1053 on an answering rtc (remote offer) with "setLocalSDP" of a canned SDP, optionally
//     followed by canned candidates and "rtcSetup".
// Requests made from another thread wait for their reply. No call from the host's own queue may
// wait on it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvel::xsig::host {

struct HostOptions {
    std::string name = "host";
    // Nominal milliseconds between two "timerCheck" requests; 0: only tick() sends one.
    int64_t timerIntervalMs = 1000;
    // Follow 1050 with a canned offer, and 1053 on an answering rtc with a canned answer.
    bool answerOffers = true;
    // Candidates given with "setLocalCand" after each canned SDP.
    std::vector<std::string> localCands;
    // Report ICE connected ("rtcSetup") once an rtc has both SDPs.
    bool reportIceConnected = false;
};

struct HostRecord {
    enum class Kind { Event, FrameOut, FrameIn, Request };
    Kind kind = Kind::Event;
    std::string connId;
    std::string text;  // the event or frame JSON, or the request JSON followed by its reply
    int32_t id = 0;    // event id, or the frame's "op" (-1 when none)
    int32_t status = 0;
};

class SignalHost {
public:
    explicit SignalHost(HostOptions options = HostOptions());
    ~SignalHost();
    SignalHost(const SignalHost&) = delete;
    SignalHost& operator=(const SignalHost&) = delete;

    // One agent request; returns its status and the reply text.
    int32_t request(const std::string& json, std::string* reply = nullptr);
    // One "timerCheck" (for hosts without a periodic timer).
    void tick();
    // Runs `f` on the host's queue and waits for it (for checks that must not race the queue).
    void run(const std::function<void()>& f);

    // The status the host answers event `id` with (0 when not set).
    void setEventStatus(int32_t id, int32_t status);
    // Closes the session's socket from the host side, as a network loss would.
    void dropSocket(const std::string& connId);

    std::vector<HostRecord> records() const;
    // The events only.
    std::vector<HostRecord> events() const;
    size_t countEvents(int32_t id, const std::string& connId = "") const;
    // Waits (real milliseconds) until `match` holds for the records. `match` runs under the
    // record lock: it reads the records it is given and calls nothing of the host.
    bool waitFor(const std::function<bool(const std::vector<HostRecord>&)>& match, int64_t timeoutMs) const;
    // Waits until at least `count` events `id` (of `connId`, "" for any) were raised.
    bool waitForEvent(int32_t id, const std::string& connId = "", size_t count = 1, int64_t timeoutMs = 10000) const;
    size_t openSockets() const;

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// JSON helpers for tests and examples.
std::string jsonString(const std::string& text);  // the text as a JSON string literal
std::string field(const std::string& json, const std::string& key);  // a text or number member as text

}  // namespace quorvel::xsig::host
