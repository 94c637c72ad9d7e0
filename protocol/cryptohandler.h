#pragma once
// Payload cipher of the chat link, as the frame writer and reader use it.

#include <string>

namespace quorvel::protocol {

// Implemented by the session cipher adapter. Success and failure are reported apart from the data:
// an empty plain payload is a valid result.
class CryptoHandler {
public:
    // Prepares a fresh session key for an EncryptType (0 none, 1 AES-128-CBC, 2 AES-256-CBC).
    virtual bool initSymmetricEncrypt(int encryptType) = 0;
    // Drops the session key.
    virtual bool unInitSymmetricEncrypt() = 0;
    // Enciphers a payload into the text that goes into the envelope. False when it cannot (no
    // session key among other reasons): the frame must then not be sent at all.
    virtual bool symmetricEncrypt(const std::string& plain, std::string& wire) = 0;
    // Deciphers a received payload. While no cipher is set up the payload is passed through
    // unchanged (true). False when the payload does not decipher.
    virtual bool symmetricDecrypt(const std::string& wire, std::string& plain) = 0;
    // The current session key enciphered with the server's public key (PEM text or bare Base64),
    // ready for `encrypt_key`. An empty text is a failure, which must fail the login: it never
    // means "no cipher".
    virtual std::string encryptByRSAPublicKey(const std::string& publicKey) = 0;

    virtual ~CryptoHandler() = default;
};

}  // namespace quorvel::protocol
