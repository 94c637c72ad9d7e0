#pragma once
// Crypto primitives of the chat link's session cipher: AES-CBC with PKCS#7
// padding, standard Base64, random key bytes and RSA public-key encryption
// with PKCS#1 v1.5 padding.
//
// Byte buffers that an operation hands back through an `unsigned char** out`
// are allocated with new[] and belong to the caller, who releases them with
// delete[].

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

// Standard Base64 of RFC 4648 (A-Z, a-z, 0-9, "+", "/", "=" padding).
// `wrapWidth` is rounded down to a multiple of 4; when it is then not 0, CR LF
// follows every line of exactly that many characters made of complete
// 4-character groups (also at the very end when the complete groups fill the
// last line exactly); the final padded group is never followed by one.
// Empty input gives the empty text.
std::string base64EncodedString(const unsigned char* data, size_t length, unsigned wrapWidth);

// Strict standard Base64: only the alphabet, a length that is a multiple of 4,
// and at most two "=" at the very end. Anything else (line breaks and blanks
// included) gives false and leaves `out` empty. The empty text is valid.
bool base64DecodeStrict(const std::string& text, std::string& out);

// Hash kinds of calculateDataHash (which the core does not use).
enum QVHashType {
    QV_HASH_MD5 = 0,
    QV_HASH_SHA1 = 1,
    QV_HASH_SHA256 = 2,
};

class QVEncryptUtils {
public:
    virtual ~QVEncryptUtils() = default;

    // Keep a copy of `length` key bytes for AES-128 (key type 0) or AES-256
    // (key type 1). Always true; the key is meant to be 16 or 32 bytes.
    virtual bool initAES128cbc(const unsigned char* key, int length) = 0;
    // Drop the key copy; the key type stays. Always true.
    virtual bool unInitAES128cbc() = 0;
    virtual bool initAES256cbc(const unsigned char* key, int length) = 0;
    virtual bool unInitAES256cbc() = 0;

    // One AES-CBC/PKCS#7 operation with the current key, key type and IV. On
    // success `*out` receives a new buffer of `outLength` bytes. False without
    // a key, with a key shorter than its type needs, or on any cipher error
    // (bad padding, a cipher text whose length is not a multiple of 16).
    virtual bool symmetricEncrypt(const unsigned char* data, int length, unsigned char** out, int& outLength) = 0;
    virtual bool symmetricDecrypt(const unsigned char* data, int length, unsigned char** out, int& outLength) = 0;

    // Base64 of the enciphered text; empty for an empty input or a failure.
    virtual std::string aesEncrypt(const std::string& plain, int wrapWidth) = 0;
    // Deciphered bytes of the (strict) Base64 text; empty for an empty input or a failure.
    virtual std::string aesDecrypt(const std::string& base64) = 0;

    // A new implementation with the built-in IV, owned by the caller.
    static QVEncryptUtils* createInstance();
    // A new implementation with the given 16-byte IV (a deployment's own
    // value), owned by the caller. An IV of any other length makes every
    // cipher operation fail.
    static QVEncryptUtils* createInstance(const std::string& iv);

    static std::string b64Encode(const unsigned char* data, int length, int wrapWidth);
    // Strict decoding; always allocates `*out`, of length 0 when the text is invalid.
    static void b64Decode(const std::string& base64, unsigned char** out, int& outLength);
    // `length` random bytes from the system's secure generator into a new
    // buffer. False (and `*out` untouched) when the generator fails.
    static bool generateSymmetricKey(unsigned char** out, int& length);
    // RSA PKCS#1 v1.5 encryption with a public key given as PEM text or as bare
    // Base64 of an X.509 SubjectPublicKeyInfo. The data is cut into chunks of
    // at most (modulus bytes - 11), each enciphered into one modulus-sized
    // block. Empty data gives an empty result.
    static bool encryptByRSAPublicKey(const unsigned char* publicKey, int publicKeyLength, const unsigned char* data,
                                      int dataLength, unsigned char** out, int& outLength);
    // Not provided: returns false and writes nothing.
    static bool calculateDataHash(const unsigned char* data, int length, QVHashType type, std::string& out);
};

// The implementation over OpenSSL. Every virtual operation holds the object's
// recursive mutex for its whole length, so an encryption never sees a
// half-replaced key.
class QVEncryptUtilsImpl : public QVEncryptUtils {
public:
    // `iv` must be 16 bytes; any other length makes every cipher operation fail.
    explicit QVEncryptUtilsImpl(const std::string& iv);
    ~QVEncryptUtilsImpl() override;
    QVEncryptUtilsImpl(const QVEncryptUtilsImpl&) = delete;
    QVEncryptUtilsImpl& operator=(const QVEncryptUtilsImpl&) = delete;

    bool initAES128cbc(const unsigned char* key, int length) override;
    bool unInitAES128cbc() override;
    bool initAES256cbc(const unsigned char* key, int length) override;
    bool unInitAES256cbc() override;
    bool symmetricEncrypt(const unsigned char* data, int length, unsigned char** out, int& outLength) override;
    bool symmetricDecrypt(const unsigned char* data, int length, unsigned char** out, int& outLength) override;
    std::string aesEncrypt(const std::string& plain, int wrapWidth) override;
    std::string aesDecrypt(const std::string& base64) override;

private:
    bool install(const unsigned char* key, int length, int keyType);
    bool drop();
    bool crypt(bool encrypt, const unsigned char* data, int length, unsigned char** out, int& outLength);

    std::recursive_mutex mMutex;
    bool mHasKey = false;
    std::vector<unsigned char> mKey;
    int mKeyType = 0;  // 0: AES-128 (16-byte key), 1: AES-256 (32-byte key)
    std::vector<unsigned char> mIv;
};

}  // namespace quorvel
