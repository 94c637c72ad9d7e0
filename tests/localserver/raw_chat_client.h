#pragma once
// A chat-link client for the local server's tests that frames by hand over a plain socket: it
// builds envelopes from the generated classes, enciphers with a session key it makes itself, wraps
// that key with the server's public key (OpenSSL), and reads frames back, inflating and
// deciphering them. Nothing of the library's chat link is used.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "messagebody.pb.h"
#include "platform/clock.h"
#include "redud.pb.h"
#include "tools/localserver/serverwire.h"

namespace quorvel::test {

namespace wire = quorvel::localserver::wire;

// PKCS#1 v1.5 encryption of `data` (one block) with a public key given as PEM; empty on failure.
inline std::string rsaEncrypt(const std::string& publicPem, const std::string& data) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())),
                                                  BIO_free);
    if (!bio) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key) return {};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return {};
    }
    size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, data.size()) <= 0) return {};
    std::string out(n, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, data.size()) <= 0) return {};
    out.resize(n);
    return out;
}

inline quorvel::pb::JID jid(const std::string& app, const std::string& user, const std::string& domain = "",
                            const std::string& resource = "") {
    quorvel::pb::JID j;
    j.set_app_key(app);
    j.set_name(user);
    if (!domain.empty()) j.set_domain(domain);
    if (!resource.empty()) j.set_client_resource(resource);
    return j;
}

// A text item `id` of the given message type to `to` (a user, group or room) on the test domain.
inline quorvel::pb::Meta textItem(const std::string& app, uint64_t id, const std::string& to,
                                  quorvel::pb::MessageBody::Type type, const std::string& text) {
    quorvel::pb::MessageBody body;
    body.set_type(type);
    quorvel::pb::MessageBody::Content* content = body.add_contents();
    content->set_type(quorvel::pb::MessageBody::Content::TEXT);
    content->set_text(text);
    quorvel::pb::Meta meta;
    meta.set_id(id);
    *meta.mutable_to() = jid(app, to, "lumatrine.example");
    meta.set_ns(quorvel::pb::Meta::CHAT);
    meta.set_payload(body.SerializeAsString());
    return meta;
}

// One frame read from the server.
struct RawFrame {
    int command = -1;
    size_t length = 0;          // of the envelope, as the frame announced it
    size_t payloadLength = 0;   // of the envelope's payload once inflated (before deciphering)
    bool compressed = false;
    int encryptType = 0;
    std::string body;   // the payload inflated and deciphered
    std::string error;  // empty when the frame decoded

    template <typename T>
    T as() const {
        T message;
        message.ParseFromString(body);
        return message;
    }
};

struct LoginRequest {
    std::string app = "org#app";
    std::string user;
    std::string password;
    std::string token;          // sent in the provision's auth
    std::string envelopeToken;  // sent in the envelope's auth
    std::string domain = "lumatrine.example";
    std::string clientResource = "linux";
    std::string resource;  // asked-for resource
    std::string deviceUuid;
    std::string deviceName;
    int encryptType = 0;           // 1 or 2: make a session key and encipher the login with it
    std::string publicKey;         // the server's key for wrapping the session key
    bool wrongWrappedKey = false;  // send a wrapped key the server cannot read
};

class RawChatClient {
public:
    explicit RawChatClient(int port, std::string iv = wire::serverIv()) : mIv(std::move(iv)) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~RawChatClient() {
        if (mFd >= 0) ::close(mFd);
    }
    RawChatClient(const RawChatClient&) = delete;
    RawChatClient& operator=(const RawChatClient&) = delete;

    bool connected() const { return mFd >= 0; }
    const std::string& sessionKey() const { return mKey; }
    int encryptType() const { return mEncryptType; }

    bool sendRaw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends a command with the link's cipher (after login) and, when asked, zlib.
    bool sendCommand(int command, const std::string& body, bool compress = false) {
        quorvel::pb::REdud envelope;
        envelope.set_version(quorvel::pb::REdud::REDUD_V1);
        envelope.set_command(static_cast<quorvel::pb::REdud::Command>(command));
        std::string payload = body;
        if (mEncryptType >= 1) {
            std::string cipher;
            if (!wire::aesEncrypt(mKey, mIv, body, cipher)) return false;
            payload = wire::base64(cipher);
        }
        envelope.add_encrypt_type(static_cast<quorvel::pb::EncryptType>(mEncryptType));
        if (compress) {
            payload = wire::deflate(payload);
            envelope.set_compress_algorimth(1);
        }
        envelope.set_payload(payload);
        return sendRaw(wire::frame(envelope.SerializeAsString()));
    }

    // Sends a login frame; the session key it makes is used from then on.
    bool sendLogin(const LoginRequest& r) {
        quorvel::pb::Provision provision;
        provision.set_os_type(quorvel::pb::Provision::OS_LINUX);
        provision.set_version("test");
        if (!r.password.empty()) provision.set_password(r.password);
        if (!r.token.empty()) provision.set_auth(r.token);
        if (!r.resource.empty()) provision.set_resource(r.resource);
        if (!r.deviceUuid.empty()) provision.set_device_uuid(r.deviceUuid);
        if (!r.deviceName.empty()) provision.set_device_name(r.deviceName);
        quorvel::pb::REdud envelope;
        envelope.set_version(quorvel::pb::REdud::REDUD_V1);
        envelope.set_command(quorvel::pb::REdud::PROVISION);
        *envelope.mutable_guid() = jid(r.app, r.user, r.domain, r.clientResource);
        if (!r.envelopeToken.empty()) envelope.set_auth(r.envelopeToken);
        std::string payload = provision.SerializeAsString();
        mEncryptType = r.encryptType;
        mKey.clear();
        if (r.encryptType >= 1) {
            mKey.assign(r.encryptType == 1 ? 16 : 32, '\0');
            RAND_bytes(reinterpret_cast<unsigned char*>(mKey.data()), static_cast<int>(mKey.size()));
            envelope.set_encrypt_key(r.wrongWrappedKey ? std::string("not base64!")
                                                       : wire::base64(rsaEncrypt(r.publicKey, mKey)));
            std::string cipher;
            if (!wire::aesEncrypt(mKey, mIv, payload, cipher)) return false;
            payload = wire::base64(cipher);
        }
        envelope.add_encrypt_type(static_cast<quorvel::pb::EncryptType>(r.encryptType));
        envelope.set_payload(payload);
        return sendRaw(wire::frame(envelope.SerializeAsString()));
    }

    // Logs in and returns the answer (a provision with no status when nothing came).
    quorvel::pb::Provision login(const LoginRequest& r, int64_t timeoutMs = 5000) {
        if (!sendLogin(r)) return {};
        std::optional<RawFrame> frame = read(timeoutMs);
        if (!frame || frame->command != quorvel::pb::REdud::PROVISION) return {};
        return frame->as<quorvel::pb::Provision>();
    }

    // The next frame within the nominal time; nothing on time-out or when the link ended.
    std::optional<RawFrame> read(int64_t timeoutMs = 5000) {
        const auto deadline = platform::Clock::deadlineAfterMs(timeoutMs);
        for (;;) {
            if (std::optional<RawFrame> frame = takeFrame()) return frame;
            if (mEnded) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                mEnded = true;
                continue;
            }
            mBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // The next frame of `command`, skipping (and counting) up to 100 others.
    std::optional<RawFrame> readCommand(int command, int64_t timeoutMs = 5000) {
        for (int i = 0; i < 100; ++i) {
            std::optional<RawFrame> frame = read(timeoutMs);
            if (!frame || frame->command == command) return frame;
            ++mSkipped;
        }
        return std::nullopt;
    }

    // True when the server ends the stream within the nominal time (frames before the end are
    // read and dropped).
    bool waitForEnd(int64_t timeoutMs = 5000) {
        const auto deadline = platform::Clock::deadlineAfterMs(timeoutMs);
        while (!mEnded && platform::Clock::now() < deadline) read(50);
        return mEnded;
    }

    int skipped() const { return mSkipped; }

private:
    std::optional<RawFrame> takeFrame() {
        if (mBuffer.size() < 4) return std::nullopt;
        const auto* q = reinterpret_cast<const unsigned char*>(mBuffer.data());
        const uint32_t length = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
        if (mBuffer.size() - 4 < length) return std::nullopt;
        const std::string bytes = mBuffer.substr(4, length);
        mBuffer.erase(0, 4 + length);
        RawFrame frame;
        frame.length = length;
        quorvel::pb::REdud envelope;
        if (!envelope.ParseFromString(bytes)) {
            frame.error = "no envelope";
            return frame;
        }
        frame.command = envelope.has_command() ? envelope.command() : -1;
        frame.encryptType = envelope.encrypt_type_size() > 0 ? envelope.encrypt_type(0) : 0;
        std::string payload = envelope.payload();
        if (envelope.compress_algorimth() >= 1) {
            frame.compressed = true;
            std::string plain;
            if (!wire::inflate(payload, 64u << 20, plain)) {
                frame.error = "does not inflate";
                return frame;
            }
            payload.swap(plain);
        }
        frame.payloadLength = payload.size();
        if (frame.command != quorvel::pb::REdud::PROVISION && mEncryptType >= 1) {
            std::string cipher;
            std::string plain;
            if (!wire::unbase64(payload, cipher) || !wire::aesDecrypt(mKey, mIv, cipher, plain)) {
                frame.error = "does not decipher";
                return frame;
            }
            payload.swap(plain);
        }
        frame.body = payload;
        return frame;
    }

    int mFd = -1;
    std::string mIv;
    std::string mKey;
    int mEncryptType = 0;
    std::string mBuffer;
    bool mEnded = false;
    int mSkipped = 0;
};

// A link of `user` (password "pw") that logs in for the device `uuid`, which keeps its resource
// across logins: whether the server took the login in `accepted`, the resource it gave in `resource`.
inline std::unique_ptr<RawChatClient> loggedInDevice(int port, const std::string& user, const std::string& uuid,
                                                     std::string* resource, bool* accepted) {
    auto client = std::make_unique<RawChatClient>(port);
    LoginRequest r;
    r.user = user;
    r.password = "pw";
    r.deviceUuid = uuid;
    const pb::Provision answer = client->login(r);
    *accepted = answer.has_status() && answer.status().error_code() == pb::Status::OK;
    if (resource) *resource = answer.resource();
    return client;
}

}  // namespace quorvel::test
