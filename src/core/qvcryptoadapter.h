#pragma once
// The chat link's session cipher: a fresh random AES key per login, payloads enciphered with
// AES-CBC/PKCS#7 and carried as Base64 text, and the key wrapped with the server's RSA public key
// for the login item.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/cryptohandler.h"

namespace quorvel {

class QVEncryptUtils;

class QVCryptoAdapter : public protocol::CryptoHandler {
public:
    // No key, encrypt type 0; the IV is the settings default.
    QVCryptoAdapter();
    ~QVCryptoAdapter() override;
    QVCryptoAdapter(const QVCryptoAdapter&) = delete;
    QVCryptoAdapter& operator=(const QVCryptoAdapter&) = delete;

    // Drops any earlier key, stores the type and, for 1 (AES-128) or 2 (AES-256), installs a new
    // random key of 16 or 32 bytes. False when no random key can be made (no key then). Other types
    // keep no key: enciphering and deciphering then fail.
    bool initSymmetricEncrypt(int encryptType) override;
    // Drops the key; encrypt type 0.
    bool unInitSymmetricEncrypt() override;
    // Base64 (one line) of the AES cipher text of `plain`. False with encrypt type 0 or less, or
    // without a key.
    bool symmetricEncrypt(const std::string& plain, std::string& wire) override;
    // With encrypt type 0 or less, `wire` unchanged. Otherwise strict Base64 decoding and AES
    // deciphering; false for text that is not Base64, a wrong key or a damaged payload. An empty
    // plain text is a valid result.
    bool symmetricDecrypt(const std::string& wire, std::string& plain) override;
    // Base64 of the session key enciphered with `publicKey` (PEM or bare Base64 of a
    // SubjectPublicKeyInfo; one RSA block). Empty without a key, with an empty or unusable public
    // key: the login must then fail.
    std::string encryptByRSAPublicKey(const std::string& publicKey) override;

    // Replaces the IV (16 bytes; false and no change otherwise). Takes effect at the next
    // initSymmetricEncrypt, so client and server switch together at a login.
    bool setCipherIv(const std::string& iv);

    int encryptType() const;

private:
    bool dropKeyLocked();

    // Guards everything below: the connection thread renews the key while sending threads encipher.
    mutable std::mutex mutex_;
    std::unique_ptr<QVEncryptUtils> utils_;
    std::vector<unsigned char> key_;  // empty when no key is set up
    int keyLength_ = 0;
    int encryptType_ = 0;
    std::string iv_;
    bool ivChanged_ = false;
};

}  // namespace quorvel
