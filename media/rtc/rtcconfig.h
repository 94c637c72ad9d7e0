#pragma once
// The connection's configuration record and its negotiation records as JSON: the configuration
// keys beyond the parameters record, the ICE-server list, the maximum video bitrate by size, the
// remote description and candidate records, the local records, and masking for log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/peerconnection.h"
#include "media/rtc/qvrtcparameters.h"
#include "platform/qvvalue.h"

namespace quorvel::media {

inline constexpr const char* kRtcKV_IceServers_Array = "iceServers";
inline constexpr const char* kRtcvKV_VideoFps_Long = "videofps";
inline constexpr const char* kRtcConstStringVP8 = "VP8";
inline constexpr const char* kRtcConstStringVP9 = "VP9";
inline constexpr const char* kRtcConstStringH264 = "H264";
inline constexpr const char* kRtcConstStringOPUS = "OPUS";
inline constexpr const char* kRtcConstStringG722 = "G722";

// The most ICE servers one configuration may list; later entries are dropped with a log line.
inline constexpr size_t kRtcMaxIceServers = 32;
// The largest text of one configuration or remote record accepted.
inline constexpr size_t kRtcMaxJsonBytes = 1024 * 1024;
// The largest media-section index a remote candidate may name.
inline constexpr int64_t kRtcMaxMLineIndex = 1023;

// Maximum video bitrate (kbps) for a capture size, in either orientation.
int64_t calcMaxVideoKBps(int64_t width, int64_t height);

// "url:…, username:…, credential:\"***\"": never the credential.
std::string describeIceServer(const engine::IceServer& server);
// A configuration for a log line: compact JSON with every "credential" member shown as "***".
std::string describeConfiguration(const platform::QVValue& configuration);
// An SDP text for a log line: the value of every "a=ice-pwd:" line shown as "***".
std::string maskSdpForLog(std::string_view sdp);

// Reads a configuration text: a JSON object. False with `error` set otherwise.
bool readConfigurationJson(std::string_view text, platform::QVValue& out, std::string* error);

// Applies one configuration: every present key of the parameters logged ("change config: …")
// and stored, absent ones kept; "iceServers" (when present) replaces `iceServers`.
void applyConfiguration(const platform::QVValue& configuration, QVRtcParameters& parameters,
                        std::vector<engine::IceServer>& iceServers, const void* owner);

// One remote negotiation record.
struct RemoteRecord {
    enum class Kind { Description, Candidate, Other };
    std::string type;  // lower case
    Kind kind = Kind::Other;
    std::optional<std::string> sdp;                 // descriptions
    std::optional<engine::IceCandidate> candidate;  // candidates with all three members
};

// The record's lower-case type, or nullopt when the record has none (also a text that does not
// parse or is not an object). `why` gets the log text of a refusal.
std::optional<RemoteRecord> readRemoteRecord(const platform::QVValue& record, std::string* why = nullptr);
std::optional<RemoteRecord> readRemoteRecordJson(std::string_view text, std::string* why = nullptr);

// The local records handed to the delegate.
platform::QVValue dictFromSdp(const engine::SessionDescription& description);
std::string jsonFromSdp(const engine::SessionDescription& description);
platform::QVValue dictFromCandidate(const engine::IceCandidate& candidate);
std::string jsonFromCandidate(const engine::IceCandidate& candidate);

// The built-in peer-connection constraints, and a replacement checked so that it can never turn
// DTLS-SRTP off (a "DtlsSrtpKeyAgreement" other than "true" is dropped with a log line, and the
// key is added when missing).
engine::MediaConstraints builtinPeerConnectionConstraints();
engine::MediaConstraints checkedPeerConnectionConstraints(const engine::MediaConstraints& given, const void* owner);
// Offer and answer constraints of the parameters.
engine::MediaConstraints offerConstraints(const QVRtcParameters& parameters);

}  // namespace quorvel::media
