#include "src/core/qvsessiontoken.h"

#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

std::atomic<uint64_t> gNextTokenId{1};

}  // namespace

QVSessionToken::QVSessionToken() : mId(gNextTokenId.fetch_add(1)) {}

void QVSessionGate::open(std::shared_ptr<QVSessionToken> session) {
    if (!session) session = std::make_shared<QVSessionToken>();
    auto ticket = std::make_shared<const Entry>(std::move(session));
    std::lock_guard<std::mutex> g(mMutex);
    mTicket = std::move(ticket);
}

void QVSessionGate::close() {
    Ticket old;
    std::lock_guard<std::mutex> g(mMutex);
    old.swap(mTicket);
}

QVSessionGate::Ticket QVSessionGate::ticket() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mTicket;
}

bool QVSessionGate::current(const Ticket& ticket) const {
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
