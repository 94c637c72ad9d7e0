#pragma once
// Server-side framing and cipher code of the local server and the fake chat server. It shares
// nothing with the client's frame writer, parser, compression or cipher adapter, so that a fault on
// one side cannot hide behind the same fault on the other. Built directly on OpenSSL and zlib.

#include <cstdint>
#include <string>

namespace quorvel::localserver::wire {

// 4-byte big-endian length + bytes.
std::string frame(const std::string& envelope);

// Standard Base64 on one line.
std::string base64(const std::string& bytes);
// Strict standard Base64; false for anything else.
bool unbase64(const std::string& text, std::string& bytes);

// A zlib stream of the bytes at the default level.
std::string deflate(const std::string& bytes);
// One complete zlib stream; false when damaged or when it would inflate past `cap` bytes.
bool inflate(const std::string& stream, size_t cap, std::string& bytes);

// AES-CBC with PKCS#7 padding; the key length (16 or 32) selects AES-128 or AES-256.
bool aesEncrypt(const std::string& key, const std::string& iv, const std::string& plain, std::string& cipher);
bool aesDecrypt(const std::string& key, const std::string& iv, const std::string& cipher, std::string& plain);

// The server's RSA key pair (2048 bits), made once per process.
class ServerKey {
public:
    static const ServerKey& instance();
    // SubjectPublicKeyInfo as PEM text.
    const std::string& publicPem() const { return publicPem_; }
    // PKCS#1 v1.5 decryption of whole blocks; false on any error.
    bool decrypt(const std::string& blocks, std::string& plain) const;

    ~ServerKey();
    ServerKey(const ServerKey&) = delete;
    ServerKey& operator=(const ServerKey&) = delete;

private:
    ServerKey();
    void* key_ = nullptr;  // EVP_PKEY*
    std::string publicPem_;
};

// The server's IV of the payload cipher (the value the deployed server uses).
std::string serverIv();

}  // namespace quorvel::localserver::wire
