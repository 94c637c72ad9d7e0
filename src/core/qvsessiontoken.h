#pragma once
// One login's session token, and the gate through which each manager checks its late work.
//
// The core client makes one QVSessionToken as every login begins (a login that fails ends it) and
// ends it first thing at the logout (or when a session that ended by force is torn down). A
// manager opens its gate at onInit: the gate takes the client's current token and makes a ticket of its own; onDestroy
// closes it. Every REST exchange takes a ticket when it starts and checks it before its result
// touches a cache, a row or a listener; every queued task does the same when it runs. A ticket
// that is no longer the gate's, or whose token has ended, belongs to a session that is over: its
// result is dropped and the operation completes with 205.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "src/runtime/qverror.h"

namespace quorvel {

class QVSessionToken {
public:
    QVSessionToken();
    QVSessionToken(const QVSessionToken&) = delete;
    QVSessionToken& operator=(const QVSessionToken&) = delete;

    // A number unique to this token within the process (for log lines).
    uint64_t id() const { return mId; }
    bool live() const { return !mEnded.load(); }
    void end() { mEnded.store(true); }

private:
    const uint64_t mId;
    std::atomic<bool> mEnded{false};
};

// The login an event belongs to, named by the core while it raises that event to its listeners.
// A manager takes the login current when it produces an event (posts it to its callback thread)
// and opens a scope around the listener calls; a listener that hands the event on (to another
// queue) carries that login rather than the one current when it runs. A scope with no login
// names an event produced while nobody was logged in. Scopes nest per thread.
class QVEventLogin {
public:
    explicit QVEventLogin(std::shared_ptr<QVSessionToken> login);
    ~QVEventLogin();
    QVEventLogin(const QVEventLogin&) = delete;
    QVEventLogin& operator=(const QVEventLogin&) = delete;

    // True inside a scope on this thread, with the login of the innermost one in `login`.
    static bool current(std::shared_ptr<QVSessionToken>* login);

private:
    const std::shared_ptr<QVSessionToken> mLogin;
    const QVEventLogin* const mOuter;
};

class QVSessionGate {
public:
    // What a piece of work carries from its start to its end. Null: no session was open.
    class Entry;
    using Ticket = std::shared_ptr<const Entry>;

    QVSessionGate() = default;
    QVSessionGate(const QVSessionGate&) = delete;
    QVSessionGate& operator=(const QVSessionGate&) = delete;

    // A new ticket under `session` (a token of the manager's own when null); the current ticket
    // stays when it is already under `session`.
    void open(std::shared_ptr<QVSessionToken> session);
    // Every ticket handed out so far goes stale.
    void close();
    // The ticket of the open session; null when closed.
    Ticket ticket() const;
    // True while `ticket` is the gate's current one and its session token lives.
    bool current(const Ticket& ticket) const;
    // As current; a stale ticket also sets 205 in `error` and writes one log line naming `what`.
    bool check(const Ticket& ticket, QVError& error, const char* what) const;

private:
    mutable std::mutex mMutex;
    Ticket mTicket;
};

class QVSessionGate::Entry {
public:
    explicit Entry(std::shared_ptr<QVSessionToken> session) : mSession(std::move(session)) {}
    bool live() const { return mSession && mSession->live(); }
    uint64_t sessionId() const { return mSession ? mSession->id() : 0; }
    // The login token the ticket was taken under (null for a manager's own session).
    const std::shared_ptr<QVSessionToken>& session() const { return mSession; }

private:
    const std::shared_ptr<QVSessionToken> mSession;
};

}  // namespace quorvel
