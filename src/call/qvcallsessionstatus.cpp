/*
 * Turns call events into work on the session, with the meaning of an event decided by the state
 * object that receives it. A call moves from Pending, by way of WaitingCallee when the callee must
 * first be pinged, to Ready, InitiatedLocalSDP, Initiated, Connected and Answered. The states only
 * choose: the work is done by the session's own methods, and the next state is installed through
 * changeCallSessionStatus. Where a handler both switches and works, the order of the two matters,
 * because events that arrive during the work are met by whichever state is installed by then.
 */
#include "src/call/qvcallsessionstatus.h"

#include "src/call/qvcallsessionprivate.h"

namespace quorvel {

// --- base: every event is ignored ---

void QVCallSessionStatus::handleCallerServerConfig(const Session&, bool) {}
void QVCallSessionStatus::handleRemotePong(const Session&) {}
void QVCallSessionStatus::handleLocalSdp(const Session&, const std::string&) {}
void QVCallSessionStatus::handleLocalCandidate(const Session&, const std::string&) {}
void QVCallSessionStatus::handleRemoteInitiateInfo(const Session&, const Record&, bool) {}
void QVCallSessionStatus::handleRemoteAnswerInfo(const Session&, const Record&) {}
void QVCallSessionStatus::handleRemoteCandidate(const Session&, const std::vector<std::string>&) {}
void QVCallSessionStatus::sentInitiateInfo(const Session&) {}
void QVCallSessionStatus::connected(const Session&) {}
void QVCallSessionStatus::answer(const Session&) {}
void QVCallSessionStatus::close(const Session&) {}

// --- Pending ---

void QVCallSessionStatusPending::handleCallerServerConfig(const Session& session, bool waitCallee) {
    if (waitCallee) {
        // The switch comes before the ping because only WaitingCallee reacts to a pong. One that
        // arrived while Pending was still installed would fall into the empty base handler, and
        // the call would go on waiting.
        session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusWaitingCallee>());
        session->statusStartSendWaitRemotePing();
        return;
    }
    // Here the work comes first: if statusCreateRtc returns false the session stays Pending, so
    // Ready is entered only with a successful creation behind it.
    if (session->statusCreateRtc()) session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusReady>());
}

void QVCallSessionStatusPending::handleRemoteInitiateInfo(const Session& session, const Record& record,
                                                          bool fromCaller) {
    // Only the caller's record opens the call from this state. The callee's own initiate record is
    // handled in Initiated, which makes the opposite test.
    if (!fromCaller) return;
    session->statusReceiveCallerInitiateInfo(record);
    // Processing the record can leave the session ended, and an ended session must not be moved on
    // to Ready.
    if (!session->isEnded()) session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusReady>());
}

void QVCallSessionStatusPending::handleRemoteCandidate(const Session& session,
                                                       const std::vector<std::string>& candidates) {
    // Pending passes true here, while the later states that accept remote candidates pass false. A
    // new state has to choose the flag deliberately.
    session->statusReceiveRemoteCandidates(candidates, true);
}

// Before the media is connected an answer is only remembered on the session and the state stays as
// it is. The answering work itself, statusSetupAnswer, is started from Connected.
void QVCallSessionStatusPending::answer(const Session& session) { session->statusSetIsAutoAnswer(true); }

// --- WaitingCallee ---

void QVCallSessionStatusWaitingCallee::handleRemotePong(const Session& session) {
    // Ready must be in place before the callee is reported online, since WaitingCallee drops local
    // SDP and local candidates. The switch also makes repeated pongs harmless: Ready ignores them,
    // so statusReceiveCalleeOnline is not run again by a second one.
    session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusReady>());
    session->statusReceiveCalleeOnline();
}

void QVCallSessionStatusWaitingCallee::answer(const Session& session) { session->statusSetIsAutoAnswer(true); }

// --- Ready ---

void QVCallSessionStatusReady::handleLocalSdp(const Session& session, const std::string& sdp) {
    // Switching first lets a sentInitiateInfo that arrives during the SDP work take effect, as
    // Ready would ignore it. It also means that a second local SDP is dropped instead of starting
    // another initiate.
    session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusInitiatedLocalSDP>());
    session->statusReceiveInitiateLocalSdp(sdp);
}

void QVCallSessionStatusReady::handleLocalCandidate(const Session& session, const std::string& candidate) {
    // The flag is true only for candidates that come before the local SDP. The same candidate
    // arriving after handleLocalSdp is passed with false by the next state.
    session->statusReceiveLocalCandidate(candidate, true);
}

void QVCallSessionStatusReady::handleRemoteCandidate(const Session& session,
                                                     const std::vector<std::string>& candidates) {
    session->statusReceiveRemoteCandidates(candidates, false);
}

void QVCallSessionStatusReady::answer(const Session& session) { session->statusSetIsAutoAnswer(true); }

// --- InitiatedLocalSDP ---

void QVCallSessionStatusInitiatedLocalSDP::handleLocalCandidate(const Session& session,
                                                                const std::string& candidate) {
    session->statusReceiveLocalCandidate(candidate, false);
}

void QVCallSessionStatusInitiatedLocalSDP::handleRemoteCandidate(const Session& session,
                                                                 const std::vector<std::string>& candidates) {
    session->statusReceiveRemoteCandidates(candidates, false);
}

void QVCallSessionStatusInitiatedLocalSDP::sentInitiateInfo(const Session& session) {
    // Until this switch, connected and remote answer events are ignored, so the sending side has
    // to report the sent initiate before either can count.
    session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusInitiated>());
}

void QVCallSessionStatusInitiatedLocalSDP::answer(const Session& session) { session->statusSetIsAutoAnswer(true); }

// --- Initiated ---

void QVCallSessionStatusInitiated::handleLocalCandidate(const Session& session, const std::string& candidate) {
    session->statusReceiveLocalCandidate(candidate, false);
}

void QVCallSessionStatusInitiated::handleRemoteInitiateInfo(const Session& session, const Record& record,
                                                            bool fromCaller) {
    // A repeat of the caller's initiate record is dropped here. The callee's record is passed on
    // without a change of state, because only connected leads out of Initiated.
    if (fromCaller) return;
    session->statusReceiveCalleeInitiateInfo(record);
}

// The callee's answer can overtake this side's media set-up: it is kept for the connection.
void QVCallSessionStatusInitiated::handleRemoteAnswerInfo(const Session& session, const Record& record) {
    session->statusHoldRemoteAnswer(record);
}

void QVCallSessionStatusInitiated::handleRemoteCandidate(const Session& session,
                                                         const std::vector<std::string>& candidates) {
    session->statusReceiveRemoteCandidates(candidates, false);
}

void QVCallSessionStatusInitiated::connected(const Session& session) {
    // Connected is installed before the set-up, so an answer made during statusSetupConnect is
    // carried out. Under Initiated it would merely set the auto-answer flag.
    session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusConnected>());
    session->statusSetupConnect();
}

void QVCallSessionStatusInitiated::answer(const Session& session) { session->statusSetIsAutoAnswer(true); }

// --- Connected ---

void QVCallSessionStatusConnected::handleLocalCandidate(const Session& session, const std::string& candidate) {
    session->statusReceiveLocalCandidate(candidate, false);
}

void QVCallSessionStatusConnected::handleRemoteAnswerInfo(const Session& session, const Record& record) {
    // With the media connected the answer is processed at once instead of being held.
    session->statusReceiveCalleeAnsweredInfo(record);
}

void QVCallSessionStatusConnected::handleRemoteCandidate(const Session& session,
                                                         const std::vector<std::string>& candidates) {
    session->statusReceiveRemoteCandidates(candidates, false);
}

void QVCallSessionStatusConnected::answer(const Session& session) {
    // The order matters twice: a local SDP produced by statusSetupAnswer is accepted by Answered
    // but ignored by Connected, and a second answer finds a state that ignores it, so the set-up
    // is not repeated.
    session->changeCallSessionStatus(std::make_shared<QVCallSessionStatusAnswered>());
    session->statusSetupAnswer();
}

// --- Answered ---

void QVCallSessionStatusAnswered::handleLocalSdp(const Session& session, const std::string& sdp) {
    // The same event that meant an initiate SDP in Ready means an answer SDP here, hence the
    // different session method.
    session->statusReceiveAnswerLocalSdp(sdp);
}

void QVCallSessionStatusAnswered::handleLocalCandidate(const Session& session, const std::string& candidate) {
    session->statusReceiveLocalCandidate(candidate, false);
}

void QVCallSessionStatusAnswered::handleRemoteCandidate(const Session& session,
                                                        const std::vector<std::string>& candidates) {
    session->statusReceiveRemoteCandidates(candidates, false);
}

}  // namespace quorvel
