#pragma once
// One ICE transport over libnice: one stream with one component (RTP and RTCP multiplexed, both
// media sections bundled), RFC 5245 mode with trickle, ICE-TCP off, optional relay-only mode,
// STUN and TURN servers given as numeric addresses (with the options, or added before gathering).
// Lives on the network thread: every call and
// every callback happens there.

#include <nice/agent.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::engine {

struct IceServerAddress {
    enum class Kind : int32_t { Stun = 0, TurnUdp = 1, TurnTcp = 2 };
    Kind kind = Kind::Stun;
    std::string host;  // numeric
    uint16_t port = 3478;
    std::string username;
    std::string password;
};

struct IceTransportOptions {
    bool relayOnly = false;
    std::vector<IceServerAddress> servers;
    std::vector<std::string> localAddresses;  // numeric; empty for every interface
};

class IceTransport {
public:
    struct Callbacks {
        std::function<void(const std::string& candidate)> candidate;  // "candidate:..." (no "a=")
        std::function<void()> gatheringDone;
        std::function<void(NiceComponentState state)> componentState;
        std::function<void()> selectedPair;
        std::function<void(const uint8_t* data, size_t size)> data;
    };

    IceTransport(GMainContext* context, IceTransportOptions options, Callbacks callbacks);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    bool ok() const { return agent_ != nullptr && stream_ != 0; }
    // STUN and TURN servers (numeric addresses) used from the next gathering on.
    void addServers(const std::vector<IceServerAddress>& servers);
    const std::string& localUfrag() const { return ufrag_; }
    const std::string& localPwd() const { return pwd_; }
    // Replaces the local credentials (the application may have rewritten them).
    bool setLocalCredentials(const std::string& ufrag, const std::string& pwd);
    void setControlling(bool controlling);
    bool gather();
    bool setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
    // "candidate:..." with or without "a="; false when libnice cannot parse it.
    bool addRemoteCandidate(const std::string& candidate);
    void remoteGatheringDone();
    // One datagram over the selected pair; false when it could not be sent.
    bool send(const uint8_t* data, size_t size);
    // The candidate types of the selected pair (libnice's NiceCandidateType values); false while
    // no pair is selected.
    bool selectedPairTypes(int* localType, int* remoteType) const;

private:
    static void onGatheringDone(NiceAgent*, guint, gpointer self);
    static void onComponentState(NiceAgent*, guint, guint, guint state, gpointer self);
    static void onCandidate(NiceAgent*, NiceCandidate* candidate, gpointer self);
    static void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self);
    static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);

    GMainContext* context_;
    IceTransportOptions options_;
    Callbacks callbacks_;
    NiceAgent* agent_ = nullptr;
    guint stream_ = 0;
    std::string ufrag_;
    std::string pwd_;
    bool stunSet_ = false;
};

}  // namespace quorvel::engine
