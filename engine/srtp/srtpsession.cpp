#include "engine/srtp/srtpsession.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "engine/base/rtclog.h"

namespace quorvel::engine {

const char* srtpProfileName(SrtpProfile p) {
    switch (p) {
        case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
        case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
        default: return "none";
    }
}

namespace {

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
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    // libsrtp2 copies the key into the stream; our copy is wiped below by the caller.
    policy.key = const_cast<uint8_t*>(keySalt.data());
    policy.window_size = 1024;
    policy.allow_repeat_tx = 0;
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
        case srtp_err_status_auth_fail:
        case srtp_err_status_cipher_fail: return SrtpResult::AuthFailed;
        case srtp_err_status_bad_param: return SrtpResult::BadPacket;
        default: return SrtpResult::Failed;
    }
}

}  // namespace

SrtpSession::SrtpSession() = default;

SrtpSession::~SrtpSession() { reset(); }

void SrtpSession::reset() {
    if (send_) srtp_dealloc(static_cast<srtp_t>(send_));
    if (receive_) srtp_dealloc(static_cast<srtp_t>(receive_));
    send_ = nullptr;
    receive_ = nullptr;
    profile_ = SrtpProfile::None;
}

bool SrtpSession::start(SrtpProfile profile, const std::vector<uint8_t>& sendKeySalt,
                        const std::vector<uint8_t>& receiveKeySalt) {
    reset();
    size_t want = srtpKeyLength(profile) + srtpSaltLength(profile);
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
    if (r == SrtpResult::Ok) length = static_cast<size_t>(len);
    return r;
}

SrtpResult SrtpSession::protectRtp(std::vector<uint8_t>& packet) {
    size_t length = packet.size();
    packet.resize(length + kSrtpMaxTrailer);
    auto r = protectRtp(packet.data(), length, packet.size());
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
    if (r == SrtpResult::Ok) packet.resize(static_cast<size_t>(len));
    return r;
}

}  // namespace quorvel::engine
