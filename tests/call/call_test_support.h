#pragma once
// Fakes shared by the call tests: a scripted media proxy, a recording session host and a
// recording call listener. Every recorder wakes waiters on change, so tests wait for events.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "src/call/qvcallinterfaces.h"
#include "src/call/qvcallintermediate.h"
#include "src/call/qvcallsession.h"
#include "src/call/qvcallsessionhost.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel::calltest {

// Real time every wait of the call tests allows at least, whatever the clock's scale: at scale
// 0.01 a nominal 20 s would be 200 ms, too little on a busy machine.
inline constexpr auto kWaitFloor = std::chrono::seconds(5);

// Waits on `cv` until `pred` holds, for the nominal time scaled by the clock but never less than
// kWaitFloor of real time.
template <class Pred>
bool waitWithFloor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t nominalMs, Pred pred) {
    const auto deadline = std::max(platform::Clock::deadlineAfterMs(nominalMs), platform::Clock::now() + kWaitFloor);
    return cv.wait_until(lock, deadline, pred);
}

// Texts, appended under a lock; waiters are woken on every change.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> g(mMutex);
        mEntries.push_back(entry);
        mChanged.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(mMutex);
        return mEntries;
    }
    size_t count(const std::string& entry) {
        std::lock_guard<std::mutex> g(mMutex);
        return std::count(mEntries.begin(), mEntries.end(), entry);
    }
    size_t countPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mMutex);
        return std::count_if(mEntries.begin(), mEntries.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    // Waits (nominal ms) until `entry` has been added `times` times.
    bool waitFor(const std::string& entry, size_t times = 1, int64_t timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return waitWithFloor(mChanged, lock, timeoutMs, [&] {
            return static_cast<size_t>(std::count(mEntries.begin(), mEntries.end(), entry)) >= times;
        });
    }
    bool waitForPrefix(const std::string& prefix, size_t times = 1, int64_t timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return waitWithFloor(mChanged, lock, timeoutMs, [&] {
            return static_cast<size_t>(std::count_if(mEntries.begin(), mEntries.end(), [&](const std::string& e) {
                       return e.rfind(prefix, 0) == 0;
                   })) >= times;
        });
    }
    // Waits until an entry containing `part` has been added.
    bool waitForContaining(const std::string& part, int64_t timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return waitWithFloor(mChanged, lock, timeoutMs, [&] {
            return std::any_of(mEntries.begin(), mEntries.end(),
                               [&](const std::string& e) { return e.find(part) != std::string::npos; });
        });
    }
    void clear() {
        std::lock_guard<std::mutex> g(mMutex);
        mEntries.clear();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEntries;
};

// Call events as "incoming:<id>", "connected:<id>", "accepted:<id>", "ended:<id>:<reason>",
// "network:<id>:<status>", "state:<id>:<type>".
class RecordingCallListener : public QVCallManagerListener {
public:
    void onRecvCallIncoming(std::shared_ptr<QVCallSession> s) override {
        remember(s);
        journal.add("incoming:" + s->getCallId());
    }
    void onRecvCallConnected(std::shared_ptr<QVCallSession> s) override { journal.add("connected:" + s->getCallId()); }
    void onRecvCallAccepted(std::shared_ptr<QVCallSession> s) override { journal.add("accepted:" + s->getCallId()); }
    void onRecvCallEnded(std::shared_ptr<QVCallSession> s, qvcall::EndReason reason,
                         std::shared_ptr<QVError>) override {
        journal.add("ended:" + s->getCallId() + ":" + std::to_string(reason));
    }
    void onRecvCallNetworkStatusChanged(std::shared_ptr<QVCallSession> s, qvcall::NetworkStatus status) override {
        journal.add("network:" + s->getCallId() + ":" + std::to_string(status));
    }
    void onRecvCallStateChanged(std::shared_ptr<QVCallSession> s, qvcall::StreamControlType type) override {
        journal.add("state:" + s->getCallId() + ":" + std::to_string(type));
    }
    std::shared_ptr<QVCallSession> lastIncoming() {
        std::lock_guard<std::mutex> g(mMutex);
        return mIncoming;
    }

    Journal journal;

private:
    void remember(const std::shared_ptr<QVCallSession>& s) {
        std::lock_guard<std::mutex> g(mMutex);
        mIncoming = s;
    }
    std::mutex mMutex;
    std::shared_ptr<QVCallSession> mIncoming;
};

// A remote record that begins with this is refused by the scripted media, as a connection refuses
// one it cannot read.
inline constexpr const char* kRefusedRecord = "unreadable";

// A media proxy that plays the media connection: on createRtc it reports a local SDP (and, when
// set, candidates) from its own thread; once it has both sent its SDP and applied a remote SDP it
// reports the media as set up; createRtcAnswer reports an answer SDP. Every call is journalled
// as "<operation>:<call id>[:<argument>]".
class ScriptedProxy : public QVCallRtcProxyInterface {
public:
    explicit ScriptedProxy(std::string side)
        : localCandidates{"cand-" + side}, mSide(std::move(side)), mThread(QVTaskQueue::create(1, "")) {}

    void sendPushMessage(const std::string& from, const std::string& to, int type) override {
        journal.add("push:" + from + ":" + to + ":" + std::to_string(type));
    }
    bool createRtc(std::shared_ptr<QVCallRtcListener> listener, const std::string& callId, const std::string& remote,
                   bool isCaller, qvcall::Type, const std::string& config, const std::string&) override {
        journal.add("createRtc:" + callId + ":" + remote + ":" + (isCaller ? "caller" : "callee"));
        if (failCreate) return false;
        {
            std::lock_guard<std::mutex> g(mMutex);
            mListeners[callId] = listener;
            mConfigs[callId] = config;
        }
        if (!emitSdp) return true;
        const std::string sdp = localSdp.empty() ? "v=0 sdp-" + mSide : localSdp;
        const std::vector<std::string> candidates = localCandidates;
        emit(callId, [sdp, candidates](QVCallRtcListener& l) {
            l.onReceiveLocalSdp(sdp);
            for (const auto& c : candidates) l.onReceiveLocalCandidate(c);
        });
        emit(callId, [this, callId](QVCallRtcListener&) {
            std::lock_guard<std::mutex> g(mMutex);
            mSdpSent[callId] = true;
        });
        maybeSetup(callId);
        return true;
    }
    bool setRtcRemoteJson(const std::string& callId, const std::string& json) override {
        journal.add("remote:" + callId + ":" + json);
        if (json.rfind(kRefusedRecord, 0) == 0) return false;
        if (json.rfind("v=0", 0) == 0) {
            {
                std::lock_guard<std::mutex> g(mMutex);
                mRemoteApplied[callId] = true;
            }
            maybeSetup(callId);
        }
        return true;
    }
    void createRtcAnswer(const std::string& callId) override {
        journal.add("answer:" + callId);
        emit(callId, [this](QVCallRtcListener& l) { l.onReceiveLocalSdp("v=0 answer-" + mSide); });
    }
    void updateRtc(const std::string& callId, qvcall::StreamControlType type) override {
        journal.add("update:" + callId + ":" + std::to_string(type));
    }
    void endRtc(const std::string& callId) override { journal.add("end:" + callId); }
    std::string getRtcReport(const std::string& callId) override { return "report-" + callId; }
    void switchCamera(const std::string& callId) override { journal.add("camera:" + callId); }

    // Returns once every task handed to the proxy's thread so far has run.
    void drain() {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        mThread->addTask([done] { done->set_value(); });
        finished.wait();
    }

    // Runs `event` with the call's listener on the proxy's thread.
    void emit(const std::string& callId, std::function<void(QVCallRtcListener&)> event) {
        mThread->addTask([this, callId, event]() {
            std::shared_ptr<QVCallRtcListener> l;
            {
                std::lock_guard<std::mutex> g(mMutex);
                auto it = mListeners.find(callId);
                if (it != mListeners.end()) l = it->second.lock();
            }
            if (l) event(*l);
        });
    }

    // The media configuration the call's connection was made with.
    std::string configOf(const std::string& callId) {
        std::lock_guard<std::mutex> g(mMutex);
        auto it = mConfigs.find(callId);
        return it == mConfigs.end() ? std::string("<none>") : it->second;
    }

    Journal journal;
    bool failCreate = false;
    bool autoSetup = true;
    // false: createRtc reports nothing; the test drives the session's media callbacks itself.
    bool emitSdp = true;
    std::string localSdp;
    // Reported after the local SDP.
    std::vector<std::string> localCandidates;

private:
    void maybeSetup(const std::string& callId) {
        if (!autoSetup) return;
        emit(callId, [this, callId](QVCallRtcListener& l) {
            bool ready = false;
            {
                std::lock_guard<std::mutex> g(mMutex);
                ready = mSdpSent[callId] && mRemoteApplied[callId] && !mSetup[callId];
                if (ready) mSetup[callId] = true;
            }
            if (ready) l.onReceiveSetup("connected");
        });
    }

    const std::string mSide;
    std::mutex mMutex;
    std::map<std::string, std::weak_ptr<QVCallRtcListener>> mListeners;
    std::map<std::string, std::string> mConfigs;
    std::map<std::string, bool> mSdpSent;
    std::map<std::string, bool> mRemoteApplied;
    std::map<std::string, bool> mSetup;
    std::shared_ptr<QVTaskQueue> mThread;
};

// A session host that records what a session sends and raises, and forwards media to a proxy.
class RecordingHost : public QVCallSessionHost {
public:
    explicit RecordingHost(QVCallRtcProxyInterface* proxy = nullptr) : mProxy(proxy) {}

    std::shared_ptr<QVCallConfigs> getCallConfigs() override { return configs; }
    bool sendCallInfoMeta(std::shared_ptr<QVCallIntermediate> r) override { return keep(r); }
    bool sendTerminate(std::shared_ptr<QVCallIntermediate> r) override { return keep(r); }
    int sendUpdateControlTypeMeta(std::shared_ptr<QVCallIntermediate> r, qvcall::StreamControlType) override {
        if (controlResult == 0) keep(r);
        return controlResult;
    }
    int sendProbePing(std::shared_ptr<QVCallIntermediate> r) override { return keep(r) ? 0 : 300; }
    bool sendKeepAlive(std::shared_ptr<QVCallIntermediate> r) override {
        const bool sent = keep(r);
        if (onKeepAlive) onKeepAlive();
        return sent;
    }
    bool createCallSessionRtc(std::shared_ptr<QVCallRtcListener> listener, const std::string& callId,
                              const std::string& remoteName, bool isCaller, qvcall::Type type,
                              const std::string& config, std::shared_ptr<QVCallSessionStatistics>,
                              const std::string& config2) override {
        return mProxy && mProxy->createRtc(listener, callId, remoteName, isCaller, type, config, config2);
    }
    bool setRtcRemoteJson(const std::string& id, const std::string& json) override {
        return !mProxy || mProxy->setRtcRemoteJson(id, json);
    }
    void createRtcAnswer(const std::string& id) override {
        if (mProxy) mProxy->createRtcAnswer(id);
    }
    void updateRtc(const std::string& id, qvcall::StreamControlType t) override {
        if (mProxy) mProxy->updateRtc(id, t);
    }
    void endRtc(const std::string& id) override {
        if (mProxy) mProxy->endRtc(id);
    }
    std::string getReportString(const std::string& id) override { return mProxy ? mProxy->getRtcReport(id) : ""; }
    void switchCamera(const std::string& id) override {
        if (mProxy) mProxy->switchCamera(id);
    }
    void broadcastCallEndWithId(const std::string& id, qvcall::EndReason reason, std::shared_ptr<QVError>,
                                bool) override {
        events.add("ended:" + id + ":" + std::to_string(reason));
    }
    void broadcastCallConnectedWithId(const std::string& id) override { events.add("connected:" + id); }
    void broadcastCallAnsweredWithId(const std::string& id) override { events.add("accepted:" + id); }
    void broadcastCallRemoteInitiateWithId(const std::string& id) override { events.add("incoming:" + id); }
    void broadcastCallNetworkChangedWithId(const std::string& id, qvcall::NetworkStatus s) override {
        events.add("network:" + id + ":" + std::to_string(s));
    }
    void broadcastCallStateChangedWithId(const std::string& id, qvcall::StreamControlType t) override {
        events.add("state:" + id + ":" + std::to_string(t));
    }

    // The records sent so far, in order.
    std::vector<std::shared_ptr<QVCallIntermediate>> sent() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSent;
    }
    std::vector<int> sentOps() {
        std::vector<int> ops;
        for (auto& r : sent()) ops.push_back(r->op);
        return ops;
    }

    Journal events;
    // Every sent record is journalled as "op:<op>".
    Journal sends;
    int controlResult = 0;
    std::shared_ptr<QVCallConfigs> configs = std::make_shared<QVCallConfigs>();
    // Runs after each keep-alive sent (a peer that answers at once).
    std::function<void()> onKeepAlive;
    // Records of these ops are refused, as by a link that is down (journalled as "refused:<op>").
    // Set before the session runs.
    std::set<int> refusedOps;

private:
    bool keep(const std::shared_ptr<QVCallIntermediate>& r) {
        if (refusedOps.count(r->op) != 0) {
            sends.add("refused:" + std::to_string(r->op));
            return false;
        }
        {
            std::lock_guard<std::mutex> g(mMutex);
            mSent.push_back(std::make_shared<QVCallIntermediate>(*r));
        }
        sends.add("op:" + std::to_string(r->op));
        return true;
    }
    QVCallRtcProxyInterface* mProxy;
    std::mutex mMutex;
    std::vector<std::shared_ptr<QVCallIntermediate>> mSent;
};

}  // namespace quorvel::calltest
