#pragma once
// DTLS 1.2 with the use_srtp extension over OpenSSL 3, for keying SRTP.
//
// `DtlsIdentity` is the self-signed ECDSA P-256 certificate a factory makes once at start, with
// its SHA-256 fingerprint. `DtlsTransport` runs one handshake over datagrams the caller carries:
// what OpenSSL writes leaves through the send function (one write = one datagram, through a BIO of
// our own, since OpenSSL 3.0 has no datagram memory BIO), and what arrives is handed in with
// `receive`. The caller drives the retransmission timer (`timeout`, `handleTimeout`).
//
// The peer's certificate is accepted only when its SHA-256 fingerprint equals the one the remote
// description announced; a missing fingerprint, a mismatch or a failed handshake ends in the
// failed state and yields no SRTP keys. Key material never reaches a log line.
//
// A transport is used on one thread (the network thread).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/srtp/srtpprofile.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace quorvel::engine {

// Limits of the DTLS layer.
inline constexpr unsigned kDtlsFirstRetransmitUs = 100 * 1000;
inline constexpr unsigned kDtlsMaxRetransmitUs = 60 * 1000 * 1000;
inline constexpr size_t kDtlsMaxPendingDatagrams = 32;
inline constexpr size_t kDtlsMaxDatagram = 16 * 1024 + 512;
inline constexpr long kDtlsMtu = 1200;

class DtlsIdentity {
public:
    // A fresh key pair and a self-signed certificate; null when OpenSSL fails.
    static std::shared_ptr<DtlsIdentity> generate();
    ~DtlsIdentity();
    DtlsIdentity(const DtlsIdentity&) = delete;
    DtlsIdentity& operator=(const DtlsIdentity&) = delete;

    // "AB:CD:..." (32 bytes, upper-case hex).
    const std::string& fingerprint() const { return fingerprint_; }
    X509* certificate() const { return cert_; }
    EVP_PKEY* key() const { return key_; }

private:
    DtlsIdentity() = default;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string fingerprint_;
};

// SHA-256 of a certificate's DER form as "AB:CD:...".
std::string certificateFingerprint(X509* cert);
// Parses "AB:CD:..." (either case) into 32 bytes; false when malformed.
bool parseFingerprint(const std::string& text, std::vector<uint8_t>& out);

// The SRTP keys of one side: what it sends with and what it receives with (key | salt each).
struct SrtpKeys {
    SrtpProfile profile = SrtpProfile::None;
    std::vector<uint8_t> sendKeySalt;
    std::vector<uint8_t> receiveKeySalt;
    ~SrtpKeys();
};

enum class DtlsRole : int32_t { Client = 0, Server = 1 };
enum class DtlsState : int32_t { New = 0, Connecting = 1, Connected = 2, Failed = 3, Closed = 4 };

class DtlsTransport {
public:
    using SendFunction = std::function<void(const uint8_t* data, size_t size)>;
    DtlsTransport(std::shared_ptr<DtlsIdentity> identity, SendFunction send);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // The fingerprint the remote description announced; false (and nothing set) for another
    // algorithm than sha-256 or a malformed value.
    bool setRemoteFingerprint(const std::string& algorithm, const std::string& value);
    // Starts the handshake in `role`; a client sends its ClientHello at once. Datagrams received
    // before the start are kept (up to a bound) and processed now.
    bool start(DtlsRole role);
    // One DTLS datagram from the peer.
    void receive(const uint8_t* data, size_t size);
    // Time left until the retransmission timer fires; nullopt when no timer runs.
    std::optional<std::chrono::microseconds> timeout() const;
    // Retransmits when the timer has expired.
    void handleTimeout();
    void close();

    DtlsState state() const { return state_; }
    const std::string& failureReason() const { return failure_; }
    bool remoteFingerprintVerified() const { return verified_; }
    // The negotiated keys once connected, else nullopt.
    std::optional<SrtpKeys> srtpKeys() const;
    SrtpProfile profile() const { return keys_ ? keys_->profile : SrtpProfile::None; }

    // Called on every state change, on the transport's thread.
    std::function<void(DtlsState)> onStateChanged;

private:
    friend struct DtlsBioAccess;
    void drive();
    void fail(const std::string& reason);
    void setState(DtlsState state);
    bool finishHandshake();
    void driveOnce();

    std::shared_ptr<DtlsIdentity> identity_;
    SendFunction send_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::deque<std::vector<uint8_t>> incoming_;
    std::vector<uint8_t> expected_;
    bool verified_ = false;
    bool verifyMismatch_ = false;
    DtlsRole role_ = DtlsRole::Client;
    DtlsState state_ = DtlsState::New;
    std::string failure_;
    std::unique_ptr<SrtpKeys> keys_;
    uint64_t droppedEarly_ = 0;
    bool driving_ = false;
};

}  // namespace quorvel::engine
