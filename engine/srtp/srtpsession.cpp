/*
 * Encrypts and decrypts RTP and RTCP packets in place through libsrtp2, with one context per
 * direction. start builds both contexts or neither, and until it succeeds the packet calls answer
 * NotStarted. A packet passes a size check, then the libsrtp2 call, whose status mapStatus turns
 * into an SrtpResult. Once an inbound packet has authenticated, its SSRC goes to heard, which
 * keeps the lists of inbound streams in step with what libsrtp2 holds and has surplus unpinned
 * streams removed.
 */
#include "engine/srtp/srtpsession.h"

#include <srtp2/srtp.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "engine/base/rtclog.h"
#include "engine/rtp/rtpconstants.h"

namespace quorvel::engine {

const char* srtpProfileName(SrtpProfile p) {
    switch (p) {
        case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
        case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
        default: return "none";
    }
}

// Every packet the send history still holds can be protected again for a resend.
static_assert(SrtpSession::kReplayWindow >= kRtpHistoryPackets);

namespace {

// The outcome of the first call stands for the whole process: a failed srtp_init is not tried
// again and later starts are refused. call_once makes other threads wait until ok is written, so
// reading it needs no lock.
bool libraryReady() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        srtp_err_status_t status = srtp_init();
        ok = status == srtp_err_status_ok;
        if (!ok) LogMessage::logf(LogSeverity::Error, "<srtp>[E] srtp_init failed: %d", static_cast<int>(status));
    });
    return ok;
}

bool setPolicy(srtp_policy_t& policy, SrtpProfile profile) {
    switch (profile) {
        case SrtpProfile::Aes128CmSha1_80:
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
            return true;
        case SrtpProfile::AeadAes128Gcm:
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
            return true;
        default: return false;
    }
}

srtp_t create(SrtpProfile profile, const std::vector<uint8_t>& keySalt, bool inbound) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    if (!setPolicy(policy, profile)) return nullptr;
    // The wildcard makes the key a template: libsrtp2 sets up a stream with its own index and
    // replay state for each new SSRC, so no SSRC has to be known here.
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    // libsrtp2 copies the key into the stream; our copy is wiped below by the caller.
    policy.key = const_cast<uint8_t*>(keySalt.data());
    policy.window_size = SrtpSession::kReplayWindow;
    // Resends without RTX protect the very same packet again (see the header).
    policy.allow_repeat_tx = inbound ? 0 : 1;
    policy.next = nullptr;
    srtp_t ctx = nullptr;
    srtp_err_status_t status = srtp_create(&ctx, &policy);
    if (status != srtp_err_status_ok) {
        LogMessage::logf(LogSeverity::Error, "<srtp>[E] srtp_create failed: %d (%s)", static_cast<int>(status),
                         srtpProfileName(profile));
        return nullptr;
    }
    return ctx;
}

SrtpResult mapStatus(srtp_err_status_t status) {
    switch (status) {
        case srtp_err_status_ok: return SrtpResult::Ok;
        case srtp_err_status_replay_fail:
        case srtp_err_status_replay_old: return SrtpResult::Replay;
        // GCM decrypts and checks the tag in one operation, so a cipher failure is reported like a
        // failed tag.
        case srtp_err_status_auth_fail:
        case srtp_err_status_cipher_fail: return SrtpResult::AuthFailed;
        case srtp_err_status_bad_param: return SrtpResult::BadPacket;
        default: return SrtpResult::Failed;
    }
}

}  // namespace

bool SrtpSession::initLibrary() { return libraryReady(); }

SrtpSession::SrtpSession() = default;

SrtpSession::~SrtpSession() { reset(); }

// The stream lists mirror the streams inside receive_ and have to go with it. pinned_ and evicted_
// are left alone: the pinned set must survive a restart, and the count covers the life of the
// session.
void SrtpSession::reset() {
    if (send_) srtp_dealloc(static_cast<srtp_t>(send_));
    if (receive_) srtp_dealloc(static_cast<srtp_t>(receive_));
    send_ = nullptr;
    receive_ = nullptr;
    profile_ = SrtpProfile::None;
    pinnedLive_.clear();
    recent_.clear();
    unpinned_.clear();
}

void SrtpSession::setPinnedInboundSsrcs(const std::vector<uint32_t>& ssrcs) {
    std::unordered_set<uint32_t> pinned;
    for (uint32_t ssrc : ssrcs) {
        // The limit counts distinct SSRCs, so duplicates in the list do not use up places.
        if (pinned.size() >= kMaxPinnedInboundSsrcs) break;
        pinned.insert(ssrc);
    }
    // Streams pinned before and no longer are the most recent unpinned ones now; streams held
    // unpinned and pinned now leave the eviction order.
    for (auto it = pinnedLive_.begin(); it != pinnedLive_.end();) {
        if (pinned.count(*it)) {
            ++it;
            continue;
        }
        recent_.push_front(*it);
        unpinned_[*it] = recent_.begin();
        it = pinnedLive_.erase(it);
    }
    for (uint32_t ssrc : pinned) {
        auto it = unpinned_.find(ssrc);
        if (it == unpinned_.end()) continue;
        recent_.erase(it->second);
        unpinned_.erase(it);
        pinnedLive_.insert(ssrc);
    }
    pinned_ = std::move(pinned);
    // Streams that lost their pin can exceed the cap: 30 unpinned and 5 newly unpinned make 35,
    // and the 3 at the back of recent_ are removed.
    evictBeyondCap();
}

void SrtpSession::heard(uint32_t ssrc) {
    if (pinned_.count(ssrc)) {
        pinnedLive_.insert(ssrc);
        return;
    }
    auto it = unpinned_.find(ssrc);
    if (it != unpinned_.end()) {
        // splice moves the node without invalidating its iterator, so the entry in unpinned_ stays
        // right.
        recent_.splice(recent_.begin(), recent_, it->second);
        return;
    }
    recent_.push_front(ssrc);
    unpinned_[ssrc] = recent_.begin();
    evictBeyondCap();
}

void SrtpSession::evictBeyondCap() {
    while (unpinned_.size() > kMaxUnpinnedInboundStreams) {
        uint32_t oldest = recent_.back();
        recent_.pop_back();
        unpinned_.erase(oldest);
        ++evicted_;
        if (receive_) {
            // libsrtp2 looks a stream up by the SSRC as it stands in the packet, in network byte
            // order, while the lists here hold host order.
            srtp_err_status_t status = srtp_remove_stream(static_cast<srtp_t>(receive_), htonl(oldest));
            if (status != srtp_err_status_ok)
                LogMessage::logf(LogSeverity::Warning, "<srtp>[W] removing the stream of ssrc %u failed: %d", oldest,
                                 static_cast<int>(status));
        }
    }
}

bool SrtpSession::start(SrtpProfile profile, const std::vector<uint8_t>& sendKeySalt,
                        const std::vector<uint8_t>& receiveKeySalt) {
    reset();
    size_t want = srtpKeyLength(profile) + srtpSaltLength(profile);
    // The lengths are 16 + 14 = 30 bytes for Aes128CmSha1_80 and 16 + 12 = 28 for AeadAes128Gcm;
    // None gives 0 and is refused. The old contexts are already gone, so a refused start leaves
    // the session stopped.
    if (want == 0 || sendKeySalt.size() != want || receiveKeySalt.size() != want) return false;
    if (!libraryReady()) return false;
    srtp_t send = create(profile, sendKeySalt, false);
    srtp_t receive = send ? create(profile, receiveKeySalt, true) : nullptr;
    if (!send || !receive) {
        if (send) srtp_dealloc(send);
        return false;
    }
    send_ = send;
    receive_ = receive;
    profile_ = profile;
    return true;
}

SrtpResult SrtpSession::protectRtp(uint8_t* data, size_t& length, size_t capacity) {
    if (!send_) return SrtpResult::NotStarted;
    // 12 bytes is the fixed RTP header. libsrtp2 writes the tag behind the packet without knowing
    // the buffer's size, so the room is checked first: 1200 bytes need a capacity of 1344. The
    // upper bound keeps the grown length within int.
    if (length < 12 || capacity < length + kSrtpMaxTrailer || length > 0x7fffffff - kSrtpMaxTrailer)
        return SrtpResult::BadPacket;
    int len = static_cast<int>(length);
    auto r = mapStatus(srtp_protect(static_cast<srtp_t>(send_), data, &len));
    if (r == SrtpResult::Ok) length = static_cast<size_t>(len);
    return r;
}

SrtpResult SrtpSession::unprotectRtp(uint8_t* data, size_t& length) {
    if (!receive_) return SrtpResult::NotStarted;
    if (length < 12 || length > 0x7fffffff) return SrtpResult::BadPacket;
    int len = static_cast<int>(length);
    auto r = mapStatus(srtp_unprotect(static_cast<srtp_t>(receive_), data, &len));
    if (r == SrtpResult::Ok) {
        length = static_cast<size_t>(len);
        // The SSRC is in bytes 8 to 11 of the RTP header. It is used only after success, so a
        // forged packet cannot take a place in the lists or push a stream out.
        heard(static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
              static_cast<uint32_t>(data[10]) << 8 | data[11]);
    }
    return r;
}

SrtpResult SrtpSession::protectRtp(std::vector<uint8_t>& packet) {
    size_t length = packet.size();
    packet.resize(length + kSrtpMaxTrailer);
    auto r = protectRtp(packet.data(), length, packet.size());
    // On failure the buffer still has its enlarged size and goes back to the original one. On
    // success a 1200-byte packet, enlarged to 1344, ends at 1210 with the 10-byte tag of
    // Aes128CmSha1_80.
    packet.resize(r == SrtpResult::Ok ? length : packet.size() - kSrtpMaxTrailer);
    return r;
}

SrtpResult SrtpSession::unprotectRtp(std::vector<uint8_t>& packet) {
    size_t length = packet.size();
    auto r = unprotectRtp(packet.data(), length);
    if (r == SrtpResult::Ok) packet.resize(length);
    return r;
}

SrtpResult SrtpSession::protectRtcp(std::vector<uint8_t>& packet) {
    if (!send_) return SrtpResult::NotStarted;
    if (packet.size() < 8 || packet.size() > 0x7fff) return SrtpResult::BadPacket;
    size_t length = packet.size();
    // SRTCP also appends a 4-byte word with the encryption flag and the packet index, so the
    // buffer grows by 148.
    packet.resize(length + kSrtpMaxTrailer + 4);
    int len = static_cast<int>(length);
    auto r = mapStatus(srtp_protect_rtcp(static_cast<srtp_t>(send_), packet.data(), &len));
    packet.resize(r == SrtpResult::Ok ? static_cast<size_t>(len) : length);
    return r;
}

SrtpResult SrtpSession::unprotectRtcp(std::vector<uint8_t>& packet) {
    if (!receive_) return SrtpResult::NotStarted;
    if (packet.size() < 8 || packet.size() > 0x7fff) return SrtpResult::BadPacket;
    int len = static_cast<int>(packet.size());
    auto r = mapStatus(srtp_unprotect_rtcp(static_cast<srtp_t>(receive_), packet.data(), &len));
    if (r == SrtpResult::Ok) {
        packet.resize(static_cast<size_t>(len));
        // RTCP carries the sender's SSRC in bytes 4 to 7, which the 8-byte minimum above
        // guarantees to be there.
        heard(static_cast<uint32_t>(packet[4]) << 24 | static_cast<uint32_t>(packet[5]) << 16 |
              static_cast<uint32_t>(packet[6]) << 8 | packet[7]);
    }
    return r;
}

}  // namespace quorvel::engine
