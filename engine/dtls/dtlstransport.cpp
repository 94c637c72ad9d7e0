/*
 * Runs a DTLS handshake through OpenSSL without a socket and turns its result into SRTP keys.
 * Incoming datagrams are queued by receive and pulled by OpenSSL through a custom BIO, while
 * OpenSSL's writes go through the same BIO to the send function. start builds the OpenSSL objects
 * and enters Connecting; from then on drive advances the handshake whenever a datagram arrives,
 * and the caller's timer covers lost ones. The verify callback compares the peer certificate with
 * the expected fingerprint, which must therefore be set before that certificate arrives.
 * finishHandshake exports the keys, and setState reports progress to the owner.
 */
#include "engine/dtls/dtlstransport.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "engine/base/rtclog.h"

namespace quorvel::engine {

namespace {

// Joins bytes as upper-case hex pairs with colons between them, so the bytes 0x0A and 0xFF give
// "0A:FF". An empty input gives an empty string.
std::string hexColon(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i) out += ':';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Takes the oldest entry from this thread's OpenSSL error queue and throws the rest away. Call it
// once per failure, because a second call finds the queue empty and returns "no detail".
std::string lastSslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "no detail";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

}  // namespace

// The datagram BIO: a write is one datagram handed to the send function; a read takes one
// queued datagram whole (a short buffer takes its prefix, as a datagram socket would).
struct DtlsBioAccess {
    static int write(BIO* bio, const char* data, int size) {
        auto* t = static_cast<DtlsTransport*>(BIO_get_data(bio));
        if (!t || size < 0) return -1;
        // With no send function the datagram is dropped but still reported as written. OpenSSL
        // then sees ordinary packet loss instead of a broken BIO.
        if (t->send_) t->send_(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
        return size;
    }
    static int read(BIO* bio, char* out, int size) {
        auto* t = static_cast<DtlsTransport*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (!t || t->incoming_.empty()) {
            // The retry flag is what makes SSL_get_error report WANT_READ for an empty queue.
            // Without it, driveOnce would take the -1 for a fatal error and fail the transport.
            BIO_set_retry_read(bio);
            return -1;
        }
        std::vector<uint8_t> d = std::move(t->incoming_.front());
        t->incoming_.pop_front();
        // With size 100 and a 150-byte datagram, 100 bytes are copied and the other 50 are lost,
        // since the datagram has already left the queue.
        int n = std::min(size, static_cast<int>(d.size()));
        std::memcpy(out, d.data(), static_cast<size_t>(n));
        return n;
    }
    static long ctrl(BIO* bio, int cmd, long num, void* ptr) {
        (void)ptr;
        (void)num;
        auto* t = static_cast<DtlsTransport*>(BIO_get_data(bio));
        switch (cmd) {
            // There is no buffering here, so a flush has nothing to do, but it must report success
            // or OpenSSL would treat the flight as unsent.
            case BIO_CTRL_FLUSH: return 1;
            // Counts just the front datagram, because that is the most one read can return.
            case BIO_CTRL_PENDING: return t && !t->incoming_.empty() ? static_cast<long>(t->incoming_.front().size()) : 0;
            case BIO_CTRL_WPENDING: return 0;
            case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
            case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kDtlsMtu;
            case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 28;  // IPv4 + UDP headers
            default: return 0;
        }
    }
    static int create(BIO* bio) {
        // OpenSSL refuses to read from or write to a BIO that isn't marked initialised.
        BIO_set_init(bio, 1);
        return 1;
    }
    static int verify(int preverifyOk, X509_STORE_CTX* storeCtx);
    static BIO_METHOD* method() {
        // The method table is built on first use and shared by all transports. It must outlive
        // their BIOs, so it is never freed.
        static BIO_METHOD* m = [] {
            BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumatrine datagram");
            BIO_meth_set_write(meth, write);
            BIO_meth_set_read(meth, read);
            BIO_meth_set_ctrl(meth, ctrl);
            BIO_meth_set_create(meth, create);
            return meth;
        }();
        return m;
    }
};

// Returns an empty string for a null certificate or a failed digest, so callers can tell failure
// from a real fingerprint.
std::string certificateFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
    return hexColon(md, len);
}

bool parseFingerprint(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    // 32 bytes take 64 digits and 31 colons, 95 characters in all. This exact length also keeps
    // text[i + 1] in range below, as the last group starts at 93 and ends at 94.
    if (text.size() != 32 * 3 - 1) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 3) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        // The separator check is skipped for the last pair, which has no colon after it. A bad
        // character clears the output, so a caller never sees a partial result.
        if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ':')) {
            out.clear();
            return false;
        }
        // For "4f" the nibbles are 4 and 15, giving 4 * 16 + 15 = 79.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::shared_ptr<DtlsIdentity> DtlsIdentity::generate() {
    // The constructor is private, which rules out make_shared. Holding the object from the start
    // lets its destructor release the key and certificate on the early returns below.
    std::shared_ptr<DtlsIdentity> id(new DtlsIdentity());
    id->key_ = EVP_EC_gen("P-256");
    if (!id->key_) return nullptr;
    id->cert_ = X509_new();
    if (!id->cert_) return nullptr;
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof(serial)) != 1) return nullptr;
    // Clearing the top bit keeps the serial a positive number that fits eight bytes in DER, where
    // a set top bit would need an extra zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(id->cert_)) != nullptr;
    BN_free(bn);
    // X.509 version numbers are stored zero-based, so 2 means version 3.
    ok = ok && X509_set_version(id->cert_, 2) == 1;
    // Starting a day in the past keeps the certificate valid for a peer whose clock runs somewhat
    // behind. With the 30 days ahead, the validity window is 31 days.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(id->cert_), -24 * 3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(id->cert_), 30L * 24 * 3600) != nullptr;
    X509_NAME* name = X509_get_subject_name(id->cert_);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lumatrine"),
                                          -1, -1, 0) == 1;
    // Issuer and subject are the same name, and the signature is made with the certificate's own
    // key, which makes it self-signed. Signing comes last because it covers all the fields set
    // above.
    ok = ok && X509_set_issuer_name(id->cert_, name) == 1;
    ok = ok && X509_set_pubkey(id->cert_, id->key_) == 1;
    ok = ok && X509_sign(id->cert_, id->key_, EVP_sha256()) > 0;
    if (!ok) {
        LogMessage::logf(LogSeverity::Error, "<dtls>[E] certificate generation failed: %s", lastSslError().c_str());
        return nullptr;
    }
    // The fingerprint covers the whole encoded certificate including its signature, so it can be
    // taken only after signing.
    id->fingerprint_ = certificateFingerprint(id->cert_);
    return id;
}

DtlsIdentity::~DtlsIdentity() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

// Wipes the key bytes before the vectors release their memory; OPENSSL_cleanse is not optimised
// away as a plain memset could be. Copies handed out by srtpKeys wipe themselves the same way.
SrtpKeys::~SrtpKeys() {
    if (!sendKeySalt.empty()) OPENSSL_cleanse(sendKeySalt.data(), sendKeySalt.size());
    if (!receiveKeySalt.empty()) OPENSSL_cleanse(receiveKeySalt.data(), receiveKeySalt.size());
}

DtlsTransport::DtlsTransport(std::shared_ptr<DtlsIdentity> identity, SendFunction send)
    : identity_(std::move(identity)), send_(std::move(send)) {}

DtlsTransport::~DtlsTransport() {
    // Keeps teardown from calling back into an owner that may itself be going away.
    onStateChanged = nullptr;
    if (ssl_) SSL_free(ssl_);  // frees the BIO too
    if (ctx_) SSL_CTX_free(ctx_);
}

// Parses into a local vector first, so a rejected value leaves an earlier fingerprint in place.
// The algorithm name is compared without regard to case.
bool DtlsTransport::setRemoteFingerprint(const std::string& algorithm, const std::string& value) {
    std::string alg = algorithm;
    std::transform(alg.begin(), alg.end(), alg.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<uint8_t> bytes;
    if (alg != "sha-256" || !parseFingerprint(value, bytes)) return false;
    expected_ = std::move(bytes);
    return true;
}

namespace {
// OpenSSL passes 0 for the first timer and the previous delay afterwards. The delay doubles from
// 100 ms to 200, 400 and so on up to 51.2 s, after which the next doubling is cut to 60 s.
unsigned int timerCallback(SSL*, unsigned int previousUs) {
    if (previousUs == 0) return kDtlsFirstRetransmitUs;
    return std::min(previousUs * 2, kDtlsMaxRetransmitUs);
}
}  // namespace

// Works once per transport: a failure here moves to Failed, and a later call is refused because
// the state is no longer New. Objects created before a failure stay in the members until the
// destructor frees them. A true result means only that nothing has failed yet, and the handshake
// usually still needs the peer's answers.
bool DtlsTransport::start(DtlsRole role) {
    if (state_ != DtlsState::New) return false;
    if (!identity_) {
        fail("no certificate");
        return false;
    }
    role_ = role;
    ctx_ = SSL_CTX_new(DTLS_method());
    if (!ctx_) {
        fail("SSL_CTX_new: " + lastSslError());
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx_, identity_->certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, identity_->key()) != 1) {
        fail("certificate: " + lastSslError());
        return false;
    }
    // Returns 0 on success (unlike most OpenSSL calls).
    if (SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
        fail("use_srtp: " + lastSslError());
        return false;
    }
    // Requires a certificate from the peer in both roles; a server would otherwise accept a client
    // that sends none, and there would be nothing to compare with the fingerprint.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsBioAccess::verify);
    // Lets OpenSSL fill its buffer in one read. Fetching a record header alone would lose the rest
    // of the datagram, as the BIO's read discards what doesn't fit.
    SSL_CTX_set_read_ahead(ctx_, 1);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) {
        fail("SSL_new: " + lastSslError());
        return false;
    }
    // The verify callback gets no user pointer and finds this transport through the SSL object.
    SSL_set_app_data(ssl_, this);
    BIO* bio = BIO_new(DtlsBioAccess::method());
    if (!bio) {
        fail("BIO_new: " + lastSslError());
        return false;
    }
    BIO_set_data(bio, this);
    // One BIO serves both directions, and the SSL object takes over its single reference.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    // The link MTU includes the IP and UDP headers. OpenSSL subtracts the 28 bytes reported by
    // ctrl, leaving 1200 - 28 = 1172 bytes for DTLS.
    DTLS_set_link_mtu(ssl_, kDtlsMtu);
    DTLS_set_timer_cb(ssl_, timerCallback);
    if (role == DtlsRole::Client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
    // Must come before drive, which performs the handshake only in Connecting.
    setState(DtlsState::Connecting);
    drive();
    return state_ != DtlsState::Failed;
}

void DtlsTransport::receive(const uint8_t* data, size_t size) {
    if (size == 0 || size > kDtlsMaxDatagram) return;
    if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
    // At 32 queued datagrams a further one is counted and dropped; DTLS recovers handshake
    // messages by retransmission.
    if (incoming_.size() >= kDtlsMaxPendingDatagrams) {
        ++droppedEarly_;
        return;
    }
    incoming_.emplace_back(data, data + size);
    if (state_ == DtlsState::New) return;  // kept until the start
    drive();
}

std::optional<std::chrono::microseconds> DtlsTransport::timeout() const {
    if (!ssl_ || state_ != DtlsState::Connecting) return std::nullopt;
    struct timeval tv {};
    if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DtlsTransport::handleTimeout() {
    if (!ssl_ || state_ != DtlsState::Connecting) return;
    // Zero means the timer has not expired yet, so an early call does no harm; a negative result
    // is a real failure.
    if (DTLSv1_handle_timeout(ssl_) < 0) fail("retransmission: " + lastSslError());
}

void DtlsTransport::close() {
    if (state_ == DtlsState::Closed) return;
    // Sends the peer a close alert and does not wait for its reply. Before the handshake is done
    // there is no session to shut down.
    if (ssl_ && state_ == DtlsState::Connected) SSL_shutdown(ssl_);
    incoming_.clear();
    keys_.reset();
    setState(DtlsState::Closed);
}

std::optional<SrtpKeys> DtlsTransport::srtpKeys() const {
    if (state_ != DtlsState::Connected || !keys_) return std::nullopt;
    SrtpKeys copy;
    copy.profile = keys_->profile;
    copy.sendKeySalt = keys_->sendKeySalt;
    copy.receiveKeySalt = keys_->receiveKeySalt;
    return copy;
}

int DtlsBioAccess::verify(int preverifyOk, X509_STORE_CTX* storeCtx) {
    (void)preverifyOk;  // a self-signed certificate never verifies by chain; the fingerprint decides
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self) return 0;
    // Only the peer's own certificate (depth 0) is pinned; anything it chains to is irrelevant.
    if (X509_STORE_CTX_get_error_depth(storeCtx) != 0) return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(storeCtx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An unset fingerprint has size 0, not 32, so it is rejected like a wrong one.
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1 || self->expected_.size() != len ||
        CRYPTO_memcmp(md, self->expected_.data(), len) != 0) {
        self->verified_ = false;
        self->verifyMismatch_ = true;
        return 0;
    }
    self->verified_ = true;
    X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
    return 1;
}

void DtlsTransport::drive() {
    // A send function may hand a reply straight back into `receive`; that datagram is queued and
    // handled by the loop below, never by re-entering OpenSSL.
    if (!ssl_ || driving_) return;
    driving_ = true;
    do {
        driveOnce();
    } while (ssl_ && state_ == DtlsState::Connecting && !incoming_.empty());
    driving_ = false;
}

void DtlsTransport::driveOnce() {
    if (state_ == DtlsState::Connecting) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r == 1) {
            if (!finishHandshake()) return;
        } else {
            int err = SSL_get_error(ssl_, r);
            // The handshake is waiting for the peer; the next receive or handleTimeout carries it
            // on.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
            if (verifyMismatch_ || (expected_.empty() && !verified_))
                fail(expected_.empty() ? "no remote fingerprint" : "remote fingerprint mismatch");
            else
                fail("handshake: " + lastSslError());
            return;
        }
    }
    // After the handshake: read what still arrives (retransmitted flights, alerts). This engine
    // carries no application data over DTLS; such records are discarded.
    while (state_ == DtlsState::Connected && !incoming_.empty()) {
        unsigned char buf[2048];
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, sizeof(buf));
        if (r > 0) continue;
        int err = SSL_get_error(ssl_, r);
        // The peer closed the session properly, so this ends in Closed, not Failed.
        if (err == SSL_ERROR_ZERO_RETURN) {
            keys_.reset();
            setState(DtlsState::Closed);
            return;
        }
        if (err != SSL_ERROR_WANT_READ) {
            fail("read: " + lastSslError());
            return;
        }
    }
}

bool DtlsTransport::finishHandshake() {
    if (!verified_) {
        fail("remote fingerprint not verified");
        return false;
    }
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
    SrtpProfile profile = SrtpProfile::None;
    if (p && p->id == SRTP_AEAD_AES_128_GCM) profile = SrtpProfile::AeadAes128Gcm;
    if (p && p->id == SRTP_AES128_CM_SHA1_80) profile = SrtpProfile::Aes128CmSha1_80;
    if (profile == SrtpProfile::None) {
        fail("no SRTP profile negotiated");
        return false;
    }
    size_t keyLen = srtpKeyLength(profile);
    size_t saltLen = srtpSaltLength(profile);
    // With a 16-byte key and a 14-byte salt this is 60 bytes, with the client key at 0, the server
    // key at 16, the client salt at 32 and the server salt at 46.
    std::vector<uint8_t> material(2 * (keyLen + saltLen));
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_, material.data(), material.size(), kLabel, sizeof(kLabel) - 1, nullptr, 0, 0) != 1) {
        OPENSSL_cleanse(material.data(), material.size());
        fail("keying material export failed");
        return false;
    }
    // client key | server key | client salt | server salt
    const uint8_t* clientKey = material.data();
    const uint8_t* serverKey = clientKey + keyLen;
    const uint8_t* clientSalt = serverKey + keyLen;
    const uint8_t* serverSalt = clientSalt + saltLen;
    auto keySalt = [&](const uint8_t* key, const uint8_t* salt) {
        std::vector<uint8_t> v(key, key + keyLen);
        v.insert(v.end(), salt, salt + saltLen);
        return v;
    };
    keys_ = std::make_unique<SrtpKeys>();
    keys_->profile = profile;
    bool client = role_ == DtlsRole::Client;
    // Each side sends with its own role's key and receives with the other's, so the two ends
    // mirror each other.
    keys_->sendKeySalt = client ? keySalt(clientKey, clientSalt) : keySalt(serverKey, serverSalt);
    keys_->receiveKeySalt = client ? keySalt(serverKey, serverSalt) : keySalt(clientKey, clientSalt);
    OPENSSL_cleanse(material.data(), material.size());
    LogMessage::logf(LogSeverity::Info, "<dtls>[I] |%p| handshake done as %s, profile %s", static_cast<void*>(this),
                     client ? "client" : "server", srtpProfileName(profile));
    // Comes after the keys are stored, so a state callback can already fetch them with srtpKeys.
    setState(DtlsState::Connected);
    return true;
}

// The first failure wins, and later ones are ignored. The reason is stored and the keys are
// dropped before the state changes, so the callback sees the final result.
void DtlsTransport::fail(const std::string& reason) {
    if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
    failure_ = reason;
    keys_.reset();
    incoming_.clear();
    LogMessage::logf(LogSeverity::Warning, "<dtls>[W] |%p| failed: %s", static_cast<void*>(this), reason.c_str());
    setState(DtlsState::Failed);
}

void DtlsTransport::setState(DtlsState state) {
    if (state_ == state) return;
    state_ = state;
    if (onStateChanged) onStateChanged(state);
}

}  // namespace quorvel::engine
