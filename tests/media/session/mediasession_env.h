/*
 * The recorders here are filled by callbacks and read by the test, possibly on different threads.
 * Each one stores what it gets under the mutex inherited from the wait helper, releases it and
 * wakes the waiters, whose condition then reads the same fields under that mutex. Log lines,
 * events, notices and streams are only ever appended, so a test that cares about new entries notes
 * the count or size before it acts. The flag source works the other way: the test sets a value and
 * the registered callback runs on the test's own thread.
 */
#pragma once
// Shared pieces of the media manager's tests: the log capture, a session delegate that records,
// completions that can be waited for, a reachability flag source the test flips, and the fixture
// that starts the local server and resets the manager singleton after each test.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/session/QVMediaManager.h"
#include "platform/reachability.h"
#include "tools/localserver/localserver.h"

namespace quorvel::mstest {

// Real milliseconds: long enough for a busy machine, never reached when things work.
inline constexpr int64_t kWaitMs = 20000;

// Waits on a condition under a mutex, woken by notify().
class Waitable {
public:
    bool waitUntil(const std::function<bool()>& done, int64_t ms = kWaitMs) {
        // `done` runs with mutex_ held, so it must read fields directly or through a
        // countLocked(); a public accessor such as count() would lock the same non-recursive mutex
        // again. The condition is tested before sleeping, so an event that came earlier is not
        // missed. On timeout the result is whatever `done` gives at that moment.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), done);
    }

protected:
    // The state a waiter tests must be changed under mutex_ before this call; otherwise the change
    // could fall between its test and its sleep, and the wakeup would be lost.
    void notify() { cv_.notify_all(); }
    std::mutex mutex_;

private:
    std::condition_variable cv_;
};

class LogCapture : public QVMediaLoggerDelegate, public Waitable {
public:
    void onLogMessage(const std::string& line) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
        }
        notify();
    }
    size_t count(const std::string& part) {
        std::lock_guard<std::mutex> guard(mutex_);
        return countLocked(part);
    }
    bool waitFor(const std::string& part, size_t times = 1, int64_t ms = kWaitMs) {
        // `times` is a total since the capture was made, not since this call: with one matching
        // line already there, waiting for the next one needs times = 2.
        return waitUntil([&] { return countLocked(part) >= times; }, ms);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // The text after `prefix` up to the next "]" of the last line holding it.
    std::string lastValueAfter(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
            size_t at = it->find(prefix);
            if (at == std::string::npos) continue;
            size_t start = at + prefix.size();
            // With prefix "rtc [" and the line "ice-conn, rtc [p1]", `at` is 10, `start` 15 and
            // the bracket 17, which gives the two characters "p1". Without a closing bracket the
            // length comes out huge and substr stops at the end of the line.
            return it->substr(start, it->find(']', start) - start);
        }
        return {};
    }

private:
    // The caller holds mutex_. Lines are counted, not occurrences: a line holding `part` twice
    // adds one.
    size_t countLocked(const std::string& part) const {
        size_t n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> lines_;
};

// Gives an empty string for any other held type, so the result alone does not tell a wrong type
// from an empty text.
inline std::string textOf(const QVMediaObject& object) {
    const std::string* text = std::get_if<std::string>(&object);
    return text ? *text : std::string();
}

// One completion: its calls, last result and error.
class Completion : public Waitable, public std::enable_shared_from_this<Completion> {
public:
    QVMediaDone fn() {
        // The returned function shares ownership, so a late call still finds a live object after
        // the test dropped its own pointer. This needs an object already owned by a shared_ptr; on
        // any other, shared_from_this() throws.
        auto self = shared_from_this();
        return [self](const QVMediaObject& result, const std::shared_ptr<QVMediaError>& error) {
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                ++self->calls_;
                self->result_ = result;
                self->error_ = error;
            }
            self->notify();
        };
    }
    bool wait(int calls = 1) {
        // Counts calls from the start, so wait(2) succeeds only if the completion is called a
        // second time.
        return waitUntil([&] { return calls_ >= calls; });
    }
    int calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    QVMediaObject result() {
        std::lock_guard<std::mutex> guard(mutex_);
        return result_;
    }
    int32_t code() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Zero means either no error or no call yet, so wait() has to succeed before this says
        // anything.
        return error_ ? error_->code() : 0;
    }
    std::string desc() {
        std::lock_guard<std::mutex> guard(mutex_);
        return error_ ? error_->errorDescription() : std::string();
    }

private:
    int calls_ = 0;
    QVMediaObject result_;
    std::shared_ptr<QVMediaError> error_;
};

struct Notice {
    int32_t code;
    QVMediaObject arg1, arg2, arg3;
};

// Turns each callback into a short text such as "join:alice" or "notice:123", kept in order of
// arrival; streams and notices are also stored as objects.
class RecordingDelegate : public QVMediaSessionDelegate, public Waitable {
public:
    void onQMediaSessionJoinMember(const std::shared_ptr<QVMediaSession>&,
                                   const std::shared_ptr<QVMediaMember>& m) override {
        add("join:" + m->memberName());
    }
    void onQMediaSessionExitMember(const std::shared_ptr<QVMediaSession>&,
                                   const std::shared_ptr<QVMediaMember>& m) override {
        add("exit:" + m->memberName());
    }
    void onQMediaSessionAddStream(const std::shared_ptr<QVMediaSession>&,
                                  const std::shared_ptr<QVMediaStream>& s) override {
        {
            // Stored before the event is added, so a test woken by "add:" already finds the stream
            // in streams().
            std::lock_guard<std::mutex> guard(mutex_);
            streams_.push_back(s);
        }
        add("add:" + s->memberName());
    }
    void onQMediaSessionRemoveStream(const std::shared_ptr<QVMediaSession>&,
                                     const std::shared_ptr<QVMediaStream>& s) override {
        add("remove:" + s->memberName());
    }
    void onQMediaSessionPassiveCloseReasonDesc(const std::shared_ptr<QVMediaSession>&, int32_t reason,
                                               const std::string&) override {
        add("close:" + std::to_string(reason));
    }
    void onQMediaSessionNoticeArg1Arg2Arg3(const std::shared_ptr<QVMediaSession>&, int32_t code,
                                           const QVMediaObject& a1, const QVMediaObject& a2,
                                           const QVMediaObject& a3) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // No wakeup here: the add() below notifies, and that also serves waitNotice().
            notices_.push_back(Notice{code, a1, a2, a3});
        }
        add("notice:" + std::to_string(code));
    }
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex_);
        return countLocked(event);
    }
    bool waitFor(const std::string& event, size_t times = 1) {
        return waitUntil([&] { return countLocked(event) >= times; });
    }
    std::vector<Notice> notices() {
        std::lock_guard<std::mutex> guard(mutex_);
        return notices_;
    }
    // Waits for a notice, from the `from`th on, for which `match` holds.
    bool waitNotice(const std::function<bool(const Notice&)>& match, size_t from, int64_t ms = kWaitMs) {
        return waitUntil(
            [&] {
                // `match` runs under mutex_ and must not call this delegate's accessors. Passing
                // the size of notices() taken before an action as `from` skips older notices.
                for (size_t i = from; i < notices_.size(); ++i) {
                    if (match(notices_[i])) return true;
                }
                return false;
            },
            ms);
    }
    std::vector<std::shared_ptr<QVMediaStream>> streams() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Removal does not erase from this list, so it also holds streams that have since gone.
        return streams_;
    }

private:
    void add(const std::string& event) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            events_.push_back(event);
        }
        notify();
    }
    size_t countLocked(const std::string& event) const {
        size_t n = 0;
        // The whole text must be equal, unlike the substring search in the log capture:
        // "notice:12" does not count "notice:123".
        for (const auto& e : events_) n += e == event ? 1 : 0;
        return n;
    }
    std::vector<std::string> events_;
    std::vector<Notice> notices_;
    std::vector<std::shared_ptr<QVMediaStream>> streams_;
};

// The network as the test sets it.
class FakeFlagSource : public platform::ReachabilityFlagSource {
public:
    bool readFlags(uint32_t& flags) override {
        flags = flags_.load();
        return true;
    }
    bool startWatching(std::function<void()> onChange) override {
        std::lock_guard<std::mutex> guard(lock_);
        onChange_ = std::move(onChange);
        return true;
    }
    void stopWatching() override {
        std::lock_guard<std::mutex> guard(lock_);
        onChange_ = nullptr;
    }
    void set(uint32_t flags) {
        // Stored before the callback runs, so a readFlags() made from inside it sees the new
        // value.
        flags_.store(flags);
        std::function<void()> change;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Copied so that the call happens without lock_; the callback may then start or stop
            // watching without deadlock.
            change = onChange_;
        }
        if (change) change();
    }

private:
    std::atomic<uint32_t> flags_{platform::kReachabilityReachable};
    std::mutex lock_;
    std::function<void()> onChange_;
};

// The flag source the manager's next reachability monitor gets.
std::shared_ptr<FakeFlagSource> currentFlagSource();

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    localserver::ConfService& conf() { return server->conf(); }
    // A session with a ticket of `on` (the fixture's server when null).
    std::shared_ptr<QVMediaSession> newSession(const std::string& confrId, const std::string& user,
                                               platform::DispatchQueuePtr queue = nullptr,
                                               localserver::ConfService* on = nullptr);
    // Joins and waits for the completion; returns its result text (the publish id).
    std::string joinAndWait(const std::shared_ptr<QVMediaSession>& session,
                            std::shared_ptr<QVMediaPubConfig> config = QVMediaPubConfig::normalConfiguration());
    // Made shared because fn() depends on it.
    std::shared_ptr<Completion> completion() { return std::make_shared<Completion>(); }
    // Runs `task` on the work queue and waits for it (and for everything queued before it).
    void onWorkQueue(const std::function<void()>& task = [] {});

    // Both recorders are made with the fixture object, which is new for each test, so they start
    // empty.
    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::shared_ptr<RecordingDelegate> events = std::make_shared<RecordingDelegate>();
    std::unique_ptr<localserver::LocalServer> server;
    std::shared_ptr<QVMediaManager> manager;
};

}  // namespace quorvel::mstest
