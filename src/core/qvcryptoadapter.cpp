/*
 * Holds one AES session key and enciphers and deciphers payload text with it. initSymmetricEncrypt
 * makes the key, encryptByRSAPublicKey then wraps that key for the peer, and symmetricEncrypt and
 * symmetricDecrypt use it until it is dropped or renewed. The public methods take mutex_, so a
 * payload is handled wholly with one key.
 */
#include "src/core/qvcryptoadapter.h"

#include <openssl/crypto.h>

#include "src/utils/qvciphersettings.h"
#include "src/utils/qvcryptoutil.h"

namespace quorvel {
namespace {

constexpr int kAes128KeyLength = 16;
constexpr int kAes256KeyLength = 32;

const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Takes over a buffer handed back by the crypto utilities.
void takeBuffer(unsigned char* buffer, int length, std::string& out) {
    if (buffer && length > 0) {
        out.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    } else {
        // A null buffer or a length of 0 becomes an empty string, which symmetricDecrypt hands on
        // as a valid empty plain text.
        out.clear();
    }
    delete[] buffer;
}

}  // namespace

QVCryptoAdapter::QVCryptoAdapter() : iv_(defaultCipherIv()) {
    // Made in the body because it needs iv_, and iv_ is declared after utils_ and so is
    // initialized later.
    utils_.reset(QVEncryptUtils::createInstance(iv_));
}

QVCryptoAdapter::~QVCryptoAdapter() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key goes first: dropKeyLocked still calls into utils_.
    dropKeyLocked();
    utils_.reset();
}

bool QVCryptoAdapter::setCipherIv(const std::string& iv) {
    if (iv.size() != kCipherIvSize) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    iv_ = iv;
    ivChanged_ = true;
    return true;
}

int QVCryptoAdapter::encryptType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return encryptType_;
}

// The caller must hold mutex_. The mutex is not recursive, so initSymmetricEncrypt calls this and
// not unInitSymmetricEncrypt, which would lock again and hang.
bool QVCryptoAdapter::dropKeyLocked() {
    bool result = true;
    if (encryptType_ == 2) {
        result = utils_->unInitAES256cbc();
    } else if (encryptType_ == 1) {
        result = utils_->unInitAES128cbc();
    }
    // Wiped before clear(), which sets the size to 0 but leaves the bytes in memory.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    keyLength_ = 0;
    encryptType_ = 0;
    return result;
}

bool QVCryptoAdapter::unInitSymmetricEncrypt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropKeyLocked();
}

bool QVCryptoAdapter::initSymmetricEncrypt(int encryptType) {
    // One step under the lock: a sending thread sees the old key or the new one, never none.
    std::lock_guard<std::mutex> lock(mutex_);
    dropKeyLocked();
    // The utilities take the IV when they are created, so a changed IV needs a new instance. This
    // comes after dropKeyLocked, which must undo the old cipher on the old instance.
    if (ivChanged_) {
        utils_.reset(QVEncryptUtils::createInstance(iv_));
        ivChanged_ = false;
    }
    encryptType_ = encryptType;
    int length = 0;
    if (encryptType == 1) {
        length = kAes128KeyLength;
    } else if (encryptType == 2) {
        length = kAes256KeyLength;
    } else {
        return true;
    }

    unsigned char* key = nullptr;
    if (!QVEncryptUtils::generateSymmetricKey(&key, length) || !key || length <= 0) {
        delete[] key;
        encryptType_ = 0;
        return false;
    }
    // key_ keeps its own copy; the generator's buffer is wiped before it is freed.
    key_.assign(key, key + length);
    OPENSSL_cleanse(key, static_cast<size_t>(length));
    delete[] key;
    keyLength_ = length;
    return encryptType == 1 ? utils_->initAES128cbc(key_.data(), keyLength_)
                            : utils_->initAES256cbc(key_.data(), keyLength_);
}

bool QVCryptoAdapter::symmetricEncrypt(const std::string& plain, std::string& wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Type 0 is refused here, while symmetricDecrypt passes text through for it: a caller without
    // encryption must send its plain text itself.
    if (encryptType_ <= 0 || keyLength_ == 0) return false;
    unsigned char* out = nullptr;
    int outLength = 0;
    if (!utils_->symmetricEncrypt(bytesOf(plain), static_cast<int>(plain.size()), &out, outLength)) return false;
    wire = QVEncryptUtils::b64Encode(out, outLength, 0);
    delete[] out;
    return !wire.empty();
}

bool QVCryptoAdapter::symmetricDecrypt(const std::string& wire, std::string& plain) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (encryptType_ <= 0) {
        plain = wire;
        return true;
    }
    if (keyLength_ == 0) return false;
    unsigned char* decoded = nullptr;
    int decodedLength = 0;
    QVEncryptUtils::b64Decode(wire, &decoded, decodedLength);
    // Strict decoding gives no bytes for invalid text; valid cipher text is never empty.
    if (decodedLength <= 0) {
        delete[] decoded;
        return false;
    }
    unsigned char* out = nullptr;
    int outLength = 0;
    const bool ok = utils_->symmetricDecrypt(decoded, decodedLength, &out, outLength);
    delete[] decoded;
    if (!ok) {
        delete[] out;
        return false;
    }
    takeBuffer(out, outLength, plain);
    return true;
}

std::string QVCryptoAdapter::encryptByRSAPublicKey(const std::string& publicKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The raw bytes of key_ are what gets wrapped, so initSymmetricEncrypt with type 1 or 2 must
    // have run before.
    if (keyLength_ == 0 || publicKey.empty()) return {};
    unsigned char* out = nullptr;
    int outLength = 0;
    if (!QVEncryptUtils::encryptByRSAPublicKey(bytesOf(publicKey), static_cast<int>(publicKey.size()), key_.data(),
                                               keyLength_, &out, outLength)) {
        return {};
    }
    std::string wrapped = QVEncryptUtils::b64Encode(out, outLength, 0);
    delete[] out;
    return wrapped;
}

}  // namespace quorvel
