/*
 * Defines the events a call can receive and one class for each stage that reacts to them, selected
 * by virtual dispatch. A class overrides only the events that matter in its stage, and the rest
 * fall through to empty base bodies, so a missing override means that the event is silently
 * dropped. Handlers receive the session as an argument, act on it and may replace its current
 * state, which is how control passes from one class to the next.
 */
#pragma once
// The states of a call session. A state has no fields: each class is its table of reactions, and
// the session holds the current one by shared pointer, so a dispatch that is running keeps its
// state alive while another thread switches to the next one.

#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// Forward declarations are enough for shared pointers in signatures. The full session type is
// needed only where its methods are called.
class QVCallIntermediate;
class QVCallSessionPrivate;

// A state keeps no pointer back to the session, so the two cannot keep each other alive through a
// reference cycle. A new event needs a default body here, or every state would have to implement
// it.
class QVCallSessionStatus {
public:
    using Session = std::shared_ptr<QVCallSessionPrivate>;
    using Record = std::shared_ptr<QVCallIntermediate>;

    virtual ~QVCallSessionStatus() = default;

    // 2 before the media is connected, 3 connected, 4 answered.
    virtual int getStatus() const = 0;
    // Tells apart the five states that share status 2.
    virtual std::string getDescription() const = 0;

    // With waitCallee true the callee is pinged first; with false the RTC is created straight
    // away.
    virtual void handleCallerServerConfig(const Session& session, bool waitCallee);
    virtual void handleRemotePong(const Session& session);
    // Taken as the initiate SDP in Ready and as the answer SDP in Answered; the other states drop
    // it.
    virtual void handleLocalSdp(const Session& session, const std::string& sdp);
    virtual void handleLocalCandidate(const Session& session, const std::string& candidate);
    // Pending acts only when fromCaller is true and Initiated only when it is false; other
    // combinations have no effect.
    virtual void handleRemoteInitiateInfo(const Session& session, const Record& record, bool fromCaller);
    virtual void handleRemoteAnswerInfo(const Session& session, const Record& record);
    // WaitingCallee is the one state that drops remote candidates.
    virtual void handleRemoteCandidate(const Session& session, const std::vector<std::string>& candidates);
    virtual void sentInitiateInfo(const Session& session);
    virtual void connected(const Session& session);
    // Sets the auto-answer flag in the states before Connected, performs the answer in Connected,
    // and does nothing once Answered.
    virtual void answer(const Session& session);
    virtual void close(const Session& session);
};

// Left by a server configuration or by the caller's initiate record, whichever is accepted first.
class QVCallSessionStatusPending : public QVCallSessionStatus {
public:
    int getStatus() const override { return 2; }
    std::string getDescription() const override { return "QVCallSessionStatusPending"; }
    void handleCallerServerConfig(const Session& session, bool waitCallee) override;
    void handleRemoteInitiateInfo(const Session& session, const Record& record, bool fromCaller) override;
    void handleRemoteCandidate(const Session& session, const std::vector<std::string>& candidates) override;
    void answer(const Session& session) override;
};

// Only a pong leads on from here. Candidates and SDP from either side are ignored meanwhile.
class QVCallSessionStatusWaitingCallee : public QVCallSessionStatus {
public:
    int getStatus() const override { return 2; }
    std::string getDescription() const override { return "QVCallSessionStatusWaitingCallee"; }
    void handleRemotePong(const Session& session) override;
    void answer(const Session& session) override;
};

class QVCallSessionStatusReady : public QVCallSessionStatus {
public:
    int getStatus() const override { return 2; }
    std::string getDescription() const override { return "QVCallSessionStatusReady"; }
    void handleLocalSdp(const Session& session, const std::string& sdp) override;
    void handleLocalCandidate(const Session& session, const std::string& candidate) override;
    void handleRemoteCandidate(const Session& session, const std::vector<std::string>& candidates) override;
    void answer(const Session& session) override;
};

// Covers the time between having the local SDP and having sent the initiate record, so that a
// connection is not acted on before that record has gone out.
class QVCallSessionStatusInitiatedLocalSDP : public QVCallSessionStatus {
public:
    int getStatus() const override { return 2; }
    std::string getDescription() const override { return "QVCallSessionStatusInitiatedLocalSDP"; }
    void handleLocalCandidate(const Session& session, const std::string& candidate) override;
    void handleRemoteCandidate(const Session& session, const std::vector<std::string>& candidates) override;
    void sentInitiateInfo(const Session& session) override;
    void answer(const Session& session) override;
};

class QVCallSessionStatusInitiated : public QVCallSessionStatus {
public:
    int getStatus() const override { return 2; }
    std::string getDescription() const override { return "QVCallSessionStatusInitiated"; }
    void handleLocalCandidate(const Session& session, const std::string& candidate) override;
    void handleRemoteInitiateInfo(const Session& session, const Record& record, bool fromCaller) override;
    void handleRemoteAnswerInfo(const Session& session, const Record& record) override;
    void handleRemoteCandidate(const Session& session, const std::vector<std::string>& candidates) override;
    void connected(const Session& session) override;
    void answer(const Session& session) override;
};

// Media is up but the call is not yet answered. A remote answer record leaves this state in place;
// only answer moves it to Answered.
class QVCallSessionStatusConnected : public QVCallSessionStatus {
public:
    int getStatus() const override { return 3; }
    std::string getDescription() const override { return "QVCallSessionStatusConnected"; }
    void handleLocalCandidate(const Session& session, const std::string& candidate) override;
    void handleRemoteAnswerInfo(const Session& session, const Record& record) override;
    void handleRemoteCandidate(const Session& session, const std::vector<std::string>& candidates) override;
    void answer(const Session& session) override;
};

// The last state: no handler switches away from it, yet candidates and local SDP are still passed
// to the session.
class QVCallSessionStatusAnswered : public QVCallSessionStatus {
public:
    int getStatus() const override { return 4; }
    std::string getDescription() const override { return "QVCallSessionStatusAnswered"; }
    void handleLocalSdp(const Session& session, const std::string& sdp) override;
    void handleLocalCandidate(const Session& session, const std::string& candidate) override;
    void handleRemoteCandidate(const Session& session, const std::vector<std::string>& candidates) override;
};

}  // namespace quorvel
