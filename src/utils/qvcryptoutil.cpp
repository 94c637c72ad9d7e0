/*
 * Turns text into encrypted, Base64-coded payloads and back, and encrypts data such as a session
 * key under an RSA public key. Text going out passes from aesEncrypt() through crypt() to the
 * Base64 encoder; aesDecrypt() runs the same path backwards through the strict decoder. The AES
 * key is state kept in the object under a recursive mutex, so an init call must come before any
 * encryption or decryption. RSA encryption, random bytes and Base64 need no installed key. Results
 * returned through an `unsigned char**` are new[] buffers that the caller releases with delete[].
 */
#include "src/utils/qvcryptoutil.h"

#include "src/utils/qvciphersettings.h"
#include "src/utils/qvlog.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quorvel {

namespace {

// The library's threads (the chat link's cipher, the media engine's DTLS) may use OpenSSL until
// the process has ended: a program may return from main at any moment. OpenSSL's exit handler
// frees its locks and tables while such threads run, so the library asks OpenSSL, when it is
// loaded and before any OpenSSL call could register that handler, never to register it (the
// process's end releases OpenSSL's memory).
__attribute__((constructor)) void keepOpenSslToTheEnd() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

constexpr int kAesBlockSize = 16;
// The key sizes are minimums that crypt() checks at the time of use. A longer key is accepted and
// its leading 16 or 32 bytes are used.
constexpr int kAes128KeySize = 16;
constexpr int kAes256KeySize = 32;
// Must stay equal to kCipherIvSize in qvciphersettings.h: the constructor compares the IV against
// this value, so a mismatch would leave the default instance without an IV and make every crypt()
// call fail.
constexpr int kIvSize = 16;
// PKCS#1 v1.5 padding takes at least 11 bytes of every RSA block.
constexpr int kRsaPkcs1Overhead = 11;

// The IV the chat server expects unless a deployment configures its own.

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, -1 outside the alphabet.
int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lenient decoding for key texts: every character outside the alphabet
// (padding included) is skipped; two or three leftover characters give one or
// two more bytes, a single one gives nothing.
std::string base64DecodeLenient(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int count = 0;
    for (unsigned char c : text) {
        const int v = b64Value(c);
        if (v < 0) continue;
        // Each character adds six bits, so four of them fill the 24 bits that are written out as
        // three bytes.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xff));
            out.push_back(static_cast<char>((acc >> 8) & 0xff));
            out.push_back(static_cast<char>(acc & 0xff));
            acc = 0;
            count = 0;
        }
    }
    // Two leftovers hold 12 bits, one byte and four spare bits; three hold 18, two bytes and two
    // spare bits. For "QUI=" the values 16, 20 and 8 give 66824; shifted right by 10 that is 65
    // ('A'), by 2 its low byte is 66 ('B').
    if (count == 2) {
        out.push_back(static_cast<char>((acc >> 4) & 0xff));
    } else if (count == 3) {
        out.push_back(static_cast<char>((acc >> 10) & 0xff));
        out.push_back(static_cast<char>((acc >> 2) & 0xff));
    }
    return out;
}

// A copy of `data` in a new[] buffer for an `unsigned char** out`.
unsigned char* newBuffer(const unsigned char* data, size_t length) {
    // At least one byte is allocated, so the pointer is non-null and deletable even for an empty
    // result. Callers must go by the length, since that single byte is not initialised.
    auto* buffer = new unsigned char[length > 0 ? length : 1];
    if (length > 0) std::memcpy(buffer, data, length);
    return buffer;
}

void logError(const std::string& line) { QVLog::getInstance()->getErrorLogStream() << line; }

// These deleters let unique_ptr release the OpenSSL objects on every early return of the functions
// below.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Skips a DER length at `pos`: one byte up to 0x80, else 1 + (byte - 0x80) bytes.
bool skipDerLength(const std::string& der, size_t& pos) {
    if (pos >= der.size()) return false;
    const auto first = static_cast<unsigned char>(der[pos]);
    // Moves past the length field without comparing its value to the data that follows. A first
    // byte of 0x82 skips three bytes: itself and two length bytes.
    pos += first > 0x80 ? 1 + static_cast<size_t>(first - 0x80) : 1;
    // Ending exactly at the end of the data counts as success, so a caller has to check `pos`
    // again before it reads the next byte.
    return pos <= der.size();
}

// The PKCS#1 RSA public key inside an X.509 SubjectPublicKeyInfo of
// rsaEncryption; empty when the wrapper does not match.
std::string stripPublicKeyHeader(const std::string& der) {
    static const unsigned char kRsaAlgorithmId[15] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                      0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
    size_t pos = 0;
    if (der.empty() || static_cast<unsigned char>(der[pos]) != 0x30) return {};
    ++pos;
    if (!skipDerLength(der, pos)) return {};
    // The subtraction cannot wrap, because a successful skipDerLength() leaves `pos` at or below
    // the size.
    if (der.size() - pos < sizeof kRsaAlgorithmId) return {};
    if (std::memcmp(der.data() + pos, kRsaAlgorithmId, sizeof kRsaAlgorithmId) != 0) return {};
    pos += sizeof kRsaAlgorithmId;
    // The key sits in a DER BIT STRING: a tag, a length, then the number of unused bits, which has
    // to be zero because the key is made of whole bytes.
    if (pos >= der.size() || static_cast<unsigned char>(der[pos]) != 0x03) return {};
    ++pos;
    if (!skipDerLength(der, pos)) return {};
    if (pos >= der.size() || der[pos] != 0x00) return {};
    ++pos;
    return der.substr(pos);
}

// Turns the key text (PEM, or bare Base64 of a SubjectPublicKeyInfo) into a
// key object; null when it holds no RSA public key.
PkeyPtr parsePublicKey(const unsigned char* publicKey, int publicKeyLength) {
    constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
    std::string text(reinterpret_cast<const char*>(publicKey), static_cast<size_t>(publicKeyLength));
    const size_t begin = text.find(kBegin);
    const size_t end = text.find(kEnd);
    // Without both markers in this order the whole text is taken as bare Base64. The lenient
    // decoder would read the letters of a lone leading BEGIN line as data, and
    // stripPublicKeyHeader() then rejects the result.
    if (begin != std::string::npos && end != std::string::npos && end > begin) {
        text = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
    }
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\t' && c != ' ') compact.push_back(c);
    }
    const std::string pkcs1 = stripPublicKeyHeader(base64DecodeLenient(compact));
    if (pkcs1.empty()) return nullptr;
    // d2i_PublicKey() advances the pointer it is given, hence a separate variable. `pkcs1` owns
    // the bytes and must outlive the call; a parse failure returns null, which becomes an empty
    // PkeyPtr.
    const auto* p = reinterpret_cast<const unsigned char*>(pkcs1.data());
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size()));
    return PkeyPtr(key);
}

}  // namespace

// Encodes three bytes at a time into four characters and pads the last group with "=". Null or
// empty input gives an empty string, and a wrap width of 0 gives a single line.
std::string base64EncodedString(const unsigned char* data, size_t length, unsigned wrapWidth) {
    std::string out;
    if (data == nullptr || length == 0) return out;
    // Rounded down to a multiple of four so that a line never splits a group, which also lets the
    // equality test below hit the width exactly. A width of 78 becomes 76; widths 1 to 3 become 0
    // and turn wrapping off.
    const unsigned width = wrapWidth - wrapWidth % 4;
    out.reserve((length + 2) / 3 * 4 + (width > 0 ? (length / 3 * 4 / width + 1) * 2 : 0));
    unsigned lineLength = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 0x3f]);
        out.push_back(kAlphabet[(v >> 12) & 0x3f]);
        out.push_back(kAlphabet[(v >> 6) & 0x3f]);
        out.push_back(kAlphabet[v & 0x3f]);
        lineLength += 4;
        // The break follows every full line, including one that ends the text: three bytes at
        // width 4 give four characters and then CR LF.
        if (width > 0 && lineLength == width) {
            out.append("\r\n");
            lineLength = 0;
        }
    }
    const size_t rest = length - i;
    if (rest == 1) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 0x3f]);
        out.push_back(kAlphabet[(v >> 12) & 0x3f]);
        out.append("==");
    } else if (rest == 2) {
        const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 0x3f]);
        out.push_back(kAlphabet[(v >> 12) & 0x3f]);
        out.push_back(kAlphabet[(v >> 6) & 0x3f]);
        out.push_back('=');
    }
    return out;
}

namespace {

// Base64 value of every byte; 0xff outside the alphabet, 0xfe for the padding character.
struct B64DecodeTable {
    // Alphabet values stay within 0 to 63, while both markers have the two top bits set. OR-ing
    // several entries and masking with 0xc0 therefore detects a bad character in one test.
    unsigned char value[256];
    constexpr B64DecodeTable() : value() {
        for (auto& v : value) v = 0xff;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('=')] = 0xfe;
    }
};
constexpr B64DecodeTable kB64Decode;

}  // namespace

// Accepts complete groups of four with padding at the very end and nothing else, so line breaks
// must be removed from wrapped text first. `out` is cleared before `text` is read, so they must be
// different strings; it stays empty on failure.
bool base64DecodeStrict(const std::string& text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t groups = text.size() / 4;
    std::string result(groups * 3, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(result.data());

    // Every group but the last holds four alphabet characters.
    for (size_t g = 0; g + 1 < groups; ++g, in += 4, dst += 3) {
        const unsigned a = kB64Decode.value[in[0]], b = kB64Decode.value[in[1]];
        const unsigned c = kB64Decode.value[in[2]], d = kB64Decode.value[in[3]];
        if ((a | b | c | d) & 0xc0) return false;  // outside the alphabet, or padding too early
        const uint32_t acc = (a << 18) | (b << 12) | (c << 6) | d;
        dst[0] = static_cast<unsigned char>(acc >> 16);
        dst[1] = static_cast<unsigned char>(acc >> 8);
        dst[2] = static_cast<unsigned char>(acc);
    }

    // The last group may end in one or two padding characters.
    const unsigned a = kB64Decode.value[in[0]], b = kB64Decode.value[in[1]];
    const unsigned c = kB64Decode.value[in[2]], d = kB64Decode.value[in[3]];
    if ((a | b) & 0xc0) return false;
    size_t padding = 0;
    // One "=" means two bytes in this group, two mean one byte. With a single "=", the third
    // character still has to belong to the alphabet.
    if (d == 0xfe) {
        padding = c == 0xfe ? 2 : 1;
        if (padding == 1 && (c & 0xc0)) return false;
    } else if ((c | d) & 0xc0) {
        return false;  // "=" before a character, or outside the alphabet
    }
    // Padding positions count as zero bits, since their 0xfe marker would spill into the
    // neighbouring fields. "QQ==" gives 0x410000: three bytes are written and the resize keeps the
    // first, 'A'.
    const uint32_t acc = (a << 18) | (b << 12) | ((padding < 2 ? c : 0u) << 6) | (padding < 1 ? d : 0u);
    dst[0] = static_cast<unsigned char>(acc >> 16);
    dst[1] = static_cast<unsigned char>(acc >> 8);
    dst[2] = static_cast<unsigned char>(acc);
    result.resize(result.size() - padding);
    out.swap(result);
    return true;
}

// --- QVEncryptUtils ---

QVEncryptUtils* QVEncryptUtils::createInstance() {
    // The caller takes ownership of the new object.
    return new QVEncryptUtilsImpl(defaultCipherIv());
}

QVEncryptUtils* QVEncryptUtils::createInstance(const std::string& iv) { return new QVEncryptUtilsImpl(iv); }

std::string QVEncryptUtils::b64Encode(const unsigned char* data, int length, int wrapWidth) {
    if (length <= 0) return {};
    return base64EncodedString(data, static_cast<size_t>(length), wrapWidth > 0 ? static_cast<unsigned>(wrapWidth) : 0);
}

// Malformed text is reported like empty text: length 0, with a buffer that still has to be
// released when `out` is given.
void QVEncryptUtils::b64Decode(const std::string& base64, unsigned char** out, int& outLength) {
    std::string bytes;
    if (!base64DecodeStrict(base64, bytes)) bytes.clear();
    outLength = static_cast<int>(bytes.size());
    if (out != nullptr) *out = newBuffer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// `length` is read as the wanted number of bytes and is not changed. On failure `*out` is left
// untouched.
bool QVEncryptUtils::generateSymmetricKey(unsigned char** out, int& length) {
    if (out == nullptr || length < 0) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(length));
    if (length > 0 && RAND_bytes(bytes.data(), length) != 1) return false;
    *out = newBuffer(bytes.data(), bytes.size());
    // Wipes the temporary, so that the caller's buffer is the copy of the key that remains.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

// Splits the data into chunks that fit one RSA block each and joins the encrypted blocks in order;
// the receiver must decrypt block by block. Empty data succeeds with length 0.
bool QVEncryptUtils::encryptByRSAPublicKey(const unsigned char* publicKey, int publicKeyLength,
                                           const unsigned char* data, int dataLength, unsigned char** out,
                                           int& outLength) {
    if (publicKey == nullptr || publicKeyLength <= 0 || data == nullptr || dataLength < 0 || out == nullptr)
        return false;
    PkeyPtr key = parsePublicKey(publicKey, publicKeyLength);
    if (!key) return false;
    const int blockSize = EVP_PKEY_get_size(key.get());
    // A 2048-bit key has 256-byte blocks and so takes 245 bytes per chunk. 300 bytes of data then
    // need two chunks, of 245 and 55 bytes, and give 512 bytes of output.
    const int chunkSize = blockSize - kRsaPkcs1Overhead;
    if (chunkSize <= 0) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return false;

    std::vector<unsigned char> result;
    const int chunks = (dataLength + chunkSize - 1) / chunkSize;
    result.resize(static_cast<size_t>(chunks) * static_cast<size_t>(blockSize));
    size_t written = 0;
    for (int offset = 0; offset < dataLength; offset += chunkSize) {
        const int n = std::min(chunkSize, dataLength - offset);
        // Goes in as the space left in `result` and comes back as the number of bytes written, so
        // it is set anew for each chunk.
        size_t blockLength = result.size() - written;
        const int rc = EVP_PKEY_encrypt(ctx.get(), result.data() + written, &blockLength, data + offset,
                                        static_cast<size_t>(n));
        if (rc <= 0) {
            const unsigned long err = ERR_get_error();
            ERR_clear_error();
            const int code = err != 0 ? static_cast<int>(ERR_GET_REASON(err)) : rc;
            logError("SecKeyEncrypt fail. Error Code: " + std::to_string(code));
            return false;
        }
        written += blockLength;
    }
    *out = newBuffer(result.data(), written);
    outLength = static_cast<int>(written);
    return true;
}

bool QVEncryptUtils::calculateDataHash(const unsigned char*, int, QVHashType, std::string&) { return false; }

// --- QVEncryptUtilsImpl ---

QVEncryptUtilsImpl::QVEncryptUtilsImpl(const std::string& iv) {
    // An IV of any other length is not stored, and the constructor reports nothing; crypt() then
    // returns false because `mIv` is empty.
    if (iv.size() == static_cast<size_t>(kIvSize)) mIv.assign(iv.begin(), iv.end());
}

QVEncryptUtilsImpl::~QVEncryptUtilsImpl() {
    // drop() locks the mutex again, as it does when called from install(); this works because the
    // mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    drop();
}

// Replaces whatever key was installed, wiping the old one first. True does not mean the key is
// usable: a null or short key is noted here and refused by crypt().
bool QVEncryptUtilsImpl::install(const unsigned char* key, int length, int keyType) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    drop();
    if (key != nullptr && length > 0) mKey.assign(key, key + length);
    mHasKey = true;
    mKeyType = keyType;
    return true;
}

bool QVEncryptUtilsImpl::drop() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Has to come before clear(), which empties the vector without erasing its bytes and would
    // lose the size needed for the wipe.
    if (!mKey.empty()) OPENSSL_cleanse(mKey.data(), mKey.size());
    mKey.clear();
    mHasKey = false;
    return true;
}

// Both modes share one key slot: initialising either replaces the other's key, and either unInit
// call drops whichever key is installed.
bool QVEncryptUtilsImpl::initAES128cbc(const unsigned char* key, int length) { return install(key, length, 0); }
bool QVEncryptUtilsImpl::unInitAES128cbc() { return drop(); }
bool QVEncryptUtilsImpl::initAES256cbc(const unsigned char* key, int length) { return install(key, length, 1); }
bool QVEncryptUtilsImpl::unInitAES256cbc() { return drop(); }

bool QVEncryptUtilsImpl::crypt(bool encrypt, const unsigned char* data, int length, unsigned char** out,
                               int& outLength) {
    // Held for the whole operation, so another thread cannot wipe or replace the key while the
    // cipher is being set up from it.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (out == nullptr || length < 0 || (data == nullptr && length > 0)) return false;
    const int keySize = mKeyType == 1 ? kAes256KeySize : kAes128KeySize;
    if (!mHasKey || mKey.size() < static_cast<size_t>(keySize)) return false;
    if (mIv.empty()) return false;
    const EVP_CIPHER* cipher = mKeyType == 1 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // A new context starts from `mIv` on every call, so no chaining state carries over and
    // messages can be decrypted in any order.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, mKey.data(), mIv.data(), encrypt ? 1 : 0) != 1)
        return false;
    // Encryption pads by 1 to 16 bytes, so one extra block is always enough: 20 bytes become 32,
    // and 16 bytes also become 32.
    std::vector<unsigned char> buffer(static_cast<size_t>(length) + kAesBlockSize);
    int n = 0;
    int total = 0;
    static const unsigned char kNothing = 0;
    // `data` may be null when the length is 0, so a dummy byte gives OpenSSL a valid pointer.
    // Encrypting nothing still yields one block of padding.
    if (EVP_CipherUpdate(ctx.get(), buffer.data(), &n, length > 0 ? data : &kNothing, length) != 1) return false;
    total = n;
    // When decrypting, this is where a wrong padding or a length that is not a positive multiple
    // of 16 shows up. The error queue is cleared so that later OpenSSL calls on this thread do not
    // find this error.
    if (EVP_CipherFinal_ex(ctx.get(), buffer.data() + total, &n) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(buffer.data(), buffer.size());
        return false;
    }
    total += n;
    *out = newBuffer(buffer.data(), static_cast<size_t>(total));
    outLength = total;
    // After decryption the working buffer holds plain text, so it is wiped once the caller's copy
    // has been made.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return true;
}

bool QVEncryptUtilsImpl::symmetricEncrypt(const unsigned char* data, int length, unsigned char** out,
                                          int& outLength) {
    return crypt(true, data, length, out, outLength);
}

bool QVEncryptUtilsImpl::symmetricDecrypt(const unsigned char* data, int length, unsigned char** out,
                                          int& outLength) {
    return crypt(false, data, length, out, outLength);
}

// An empty result stands for empty input as well as for failure, for instance when no key is
// installed.
std::string QVEncryptUtilsImpl::aesEncrypt(const std::string& plain, int wrapWidth) {
    if (plain.empty()) return {};
    unsigned char* cipherText = nullptr;
    int cipherLength = 0;
    if (!symmetricEncrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()),
                          &cipherText, cipherLength))
        return {};
    std::string text = b64Encode(cipherText, cipherLength, wrapWidth);
    delete[] cipherText;
    return text;
}

std::string QVEncryptUtilsImpl::aesDecrypt(const std::string& base64) {
    if (base64.empty()) return {};
    unsigned char* cipherText = nullptr;
    int cipherLength = 0;
    // Malformed Base64 arrives here as length 0, which the decryption below refuses, so it ends in
    // an empty string without a check of its own.
    b64Decode(base64, &cipherText, cipherLength);
    unsigned char* plain = nullptr;
    int plainLength = 0;
    const bool ok = symmetricDecrypt(cipherText, cipherLength, &plain, plainLength);
    delete[] cipherText;
    if (!ok) return {};
    std::string text(reinterpret_cast<const char*>(plain), static_cast<size_t>(plainLength));
    // The plain text is wiped before its buffer is released; the returned string is a separate
    // copy that belongs to the caller.
    OPENSSL_cleanse(plain, static_cast<size_t>(plainLength));
    delete[] plain;
    return text;
}

}  // namespace quorvel
