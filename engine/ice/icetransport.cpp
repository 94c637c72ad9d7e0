/*
 * Wraps a libnice agent with a single stream and component, and passes its events on as plain C++
 * callbacks. The constructor does the whole setup and may stop halfway, so ok tells whether the
 * transport can be used. Servers and local credentials are set before gather; local candidates
 * then come out through the callbacks while remote credentials and candidates are fed in. Once
 * libnice has a working pair, send and the data callback carry the datagrams. Events run when the
 * GMainContext is iterated, and the static handlers recover the object from their user pointer.
 */
#include "engine/ice/icetransport.h"

#include <algorithm>

#include "engine/base/rtclog.h"

namespace quorvel::engine {

IceTransport::IceTransport(GMainContext* context, IceTransportOptions options, Callbacks callbacks)
    : context_(context), options_(std::move(options)), callbacks_(std::move(callbacks)) {
    agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245,
                                 static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                              NICE_AGENT_OPTION_REGULAR_NOMINATION));
    if (!agent_) return;
    g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "force-relay",
                 options_.relayOnly ? TRUE : FALSE, nullptr);
    for (const auto& a : options_.localAddresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        // An address that does not parse is skipped. If none is added, libnice falls back to the
        // interfaces it finds itself.
        if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent_, &addr);
    }
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onComponentState), this);
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(onCandidate), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(onSelectedPair), this);
    stream_ = nice_agent_add_stream(agent_, 1);
    // Stream ids start at 1, and 0 means failure. The object then stays unusable, with ok
    // returning false, but the destructor still releases the agent.
    if (stream_ == 0) return;
    nice_agent_set_stream_name(agent_, stream_, "audio");
    // addServers appends what it handles to options_.servers. Moving the list out first avoids
    // growing the vector being iterated and listing the servers twice.
    std::vector<IceServerAddress> servers = std::move(options_.servers);
    options_.servers.clear();
    addServers(servers);
    // Has libnice deliver the component's incoming data to onReceive from this context.
    nice_agent_attach_recv(agent_, stream_, 1, context_, onReceive, this);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
        ufrag_ = ufrag;
        pwd_ = pwd;
    }
    // libnice hands over the two strings, which are copied above. g_free accepts null, so this
    // also works when no credentials were returned.
    g_free(ufrag);
    g_free(pwd);
}

IceTransport::~IceTransport() {
    if (!agent_) return;
    // Signals and the receive callback are detached first, so that an event still to come cannot
    // reach a destroyed object.
    g_signal_handlers_disconnect_by_data(agent_, this);
    if (stream_) nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
    bool relays = std::any_of(options_.servers.begin(), options_.servers.end(),
                              [](const IceServerAddress& s) { return s.kind != IceServerAddress::Kind::Stun; });
    if (relays) {
        // Release the allocations on the relay servers before the agent goes; the agent's last
        // reference goes with the completion (on the network thread).
        nice_agent_close_async(
            agent_, [](GObject* agent, GAsyncResult*, gpointer) { g_object_unref(agent); }, nullptr);
        return;
    }
    if (stream_) nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
}

// Can be called repeatedly, and relay servers add up. Given STUN A, TURN B and STUN C, A and B are
// configured while C is only recorded. The recorded list is what tells the destructor whether
// relays were used. Without a usable agent and stream the call does nothing.
void IceTransport::addServers(const std::vector<IceServerAddress>& servers) {
    if (!ok()) return;
    for (const auto& s : servers) {
        if (s.kind == IceServerAddress::Kind::Stun) {
            // libnice takes one STUN server: the first named.
            if (!stunSet_) {
                g_object_set(agent_, "stun-server", s.host.c_str(), "stun-server-port", static_cast<guint>(s.port), nullptr);
                stunSet_ = true;
            }
        } else {
            NiceRelayType type = s.kind == IceServerAddress::Kind::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
            nice_agent_set_relay_info(agent_, stream_, 1, s.host.c_str(), s.port, s.username.c_str(), s.password.c_str(),
                                      type);
        }
        options_.servers.push_back(s);
    }
}

bool IceTransport::setLocalCredentials(const std::string& ufrag, const std::string& pwd) {
    if (!ok() || ufrag.empty() || pwd.empty()) return false;
    // Unchanged credentials count as success without touching the agent. The stored pair is
    // updated only after libnice accepts the new one, so localUfrag and localPwd match what the
    // agent uses.
    if (ufrag == ufrag_ && pwd == pwd_) return true;
    if (!nice_agent_set_local_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) return false;
    ufrag_ = ufrag;
    pwd_ = pwd;
    return true;
}

void IceTransport::setControlling(bool controlling) {
    if (agent_) g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

// Only starts the work; the results arrive later through onCandidate and onGatheringDone.
bool IceTransport::gather() { return ok() && nice_agent_gather_candidates(agent_, stream_); }

bool IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
    return ok() && !ufrag.empty() && !pwd.empty() &&
           nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

bool IceTransport::addRemoteCandidate(const std::string& candidate) {
    if (!ok()) return false;
    // libnice parses the full SDP attribute line, so "candidate:1 ..." becomes "a=candidate:1 ..."
    // and a line already starting with "a=" is left as it is.
    std::string line = candidate.rfind("a=", 0) == 0 ? candidate : "a=" + candidate;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (!c) return false;
    GSList* list = g_slist_append(nullptr, c);
    int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    // The parsed candidate and the list still belong to this function, as libnice keeps its own
    // copy; this frees both.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    // libnice returns the number of candidates added, or a negative value on failure. Zero also
    // counts as a refusal here.
    return added > 0;
}

void IceTransport::remoteGatheringDone() {
    // With trickle, the agent keeps expecting more remote candidates until told otherwise, which
    // delays its verdict that a connection has failed.
    if (ok()) nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

bool IceTransport::send(const uint8_t* data, size_t size) {
    if (!ok() || size == 0 || size > 65535) return false;
    // libnice returns the bytes sent or a negative value, so anything but the full size counts as
    // not sent.
    return nice_agent_send(agent_, stream_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data)) ==
           static_cast<gint>(size);
}

void IceTransport::onGatheringDone(NiceAgent*, guint, gpointer self) {
    auto* t = static_cast<IceTransport*>(self);
    if (t->callbacks_.gatheringDone) t->callbacks_.gatheringDone();
}

void IceTransport::onComponentState(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* t = static_cast<IceTransport*>(self);
    if (t->callbacks_.componentState) t->callbacks_.componentState(static_cast<NiceComponentState>(state));
}

void IceTransport::onCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer self) {
    auto* t = static_cast<IceTransport*>(self);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
    if (!sdp) return;
    std::string line(sdp);
    g_free(sdp);
    // Removes the prefix that addRemoteCandidate puts back, so both directions use the same
    // "candidate:..." form.
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    if (t->callbacks_.candidate) t->callbacks_.candidate(line);
}

// Either output pointer may be null when the caller needs just one type. On false, neither output
// is written. The candidates belong to the agent and must not be freed here.
bool IceTransport::selectedPairTypes(int* localType, int* remoteType) const {
    if (!ok()) return false;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote) || !local || !remote) return false;
    if (localType) *localType = static_cast<int>(local->type);
    if (remoteType) *remoteType = static_cast<int>(remote->type);
    return true;
}

void IceTransport::onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
    auto* t = static_cast<IceTransport*>(self);
    if (t->callbacks_.selectedPair) t->callbacks_.selectedPair();
}

// The buffer belongs to libnice and is valid only during the call, so a receiver that needs the
// data later must copy it.
void IceTransport::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* t = static_cast<IceTransport*>(self);
    if (t->callbacks_.data) t->callbacks_.data(reinterpret_cast<const uint8_t*>(buf), len);
}

}  // namespace quorvel::engine
