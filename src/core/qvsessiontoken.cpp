/*
 * Decides whether late work still belongs to the session it started under. Work takes the gate's
 * ticket and presents it later; it passes only while the gate holds that same entry and the token
 * has not ended. Separately, a per-thread chain of scopes records the login of the event being
 * raised.
 */
#include "src/core/qvsessiontoken.h"

#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

std::atomic<uint64_t> gNextTokenId{1};
thread_local const QVEventLogin* tInnermostEventLogin = nullptr;

}  // namespace

QVSessionToken::QVSessionToken() : mId(gNextTokenId.fetch_add(1)) {}

QVEventLogin::QVEventLogin(std::shared_ptr<QVSessionToken> login)
    : mLogin(std::move(login)), mOuter(tInnermostEventLogin) {
    // Scopes must end in reverse order on the thread that opened them, or this pointer dangles.
    tInnermostEventLogin = this;
}

QVEventLogin::~QVEventLogin() { tInnermostEventLogin = mOuter; }

bool QVEventLogin::current(std::shared_ptr<QVSessionToken>* login) {
    const QVEventLogin* scope = tInnermostEventLogin;
    if (!scope) return false;
    if (login) *login = scope->mLogin;
    return true;
}

void QVSessionGate::open(std::shared_ptr<QVSessionToken> session) {
    // A fresh token matches no held ticket, so opening with null always replaces the current one.
    if (!session) session = std::make_shared<QVSessionToken>();
    auto ticket = std::make_shared<const Entry>(session);
    std::lock_guard<std::mutex> g(mMutex);
    // Opened again under the same login (at its start, then once it returned): the tickets of the
    // work posted meanwhile stay current.
    if (mTicket && mTicket->session() == session) return;
    mTicket = std::move(ticket);
}

void QVSessionGate::close() {
    // Declared before the guard, so the old entry is released after the unlock.
    Ticket old;
    std::lock_guard<std::mutex> g(mMutex);
    old.swap(mTicket);
}

QVSessionGate::Ticket QVSessionGate::ticket() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mTicket;
}

bool QVSessionGate::current(const Ticket& ticket) const {
    // A closed gate holds null, so without this test a null ticket would compare equal.
    if (!ticket || !ticket->live()) return false;
    std::lock_guard<std::mutex> g(mMutex);
    return ticket == mTicket;
}

bool QVSessionGate::check(const Ticket& ticket, QVError& error, const char* what) const {
    if (current(ticket)) return true;
    QVLog::getInstance()->getLogStream() << what << ": the session " << (ticket ? ticket->sessionId() : 0)
                                         << " ended during the request; its result is dropped";
    error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
    return false;
}

}  // namespace quorvel
