/*
 * Turns byte strings into wire form and back: length framing, Base64, zlib streams, AES-CBC and
 * RSA decryption. The functions are independent steps that a caller chains, and the only shared
 * state is the key pair held by `ServerKey`. Operations that can reject their input return a bool
 * and fill the output argument by swapping in a finished result, so a failed decryption or
 * inflation leaves the caller's string as it was. `unbase64` differs in that it clears its output
 * first.
 */
#include "tools/localserver/serverwire.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <climits>
#include <memory>

namespace quorvel::localserver::wire {

std::string frame(const std::string& envelope) {
    const uint32_t n = static_cast<uint32_t>(envelope.size());
    std::string out;
    out.reserve(envelope.size() + 4);
    // The casts keep the low byte of each shift, most significant first: 258 bytes give 00 00 01
    // 02.
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out += envelope;
    return out;
}

std::string base64(const std::string& bytes) {
    if (bytes.empty()) return {};
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. Five bytes need 4 * 2 + 1 = 9, and the resize below cuts the NUL off again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool unbase64(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.empty()) return true;
    if (text.size() % 4 != 0) return false;
    size_t pad = 0;
    // EVP_DecodeBlock tolerates surrounding whitespace and does not report padding, so the
    // alphabet is checked and the "=" signs counted here. Padding may stand only in the last two
    // places, with nothing but "=" after it.
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (c == '=') {
            if (i < text.size() - 2) return false;
            ++pad;
        } else if (!alpha || pad > 0) {
            return false;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes. "QQ==" decodes to n = 3 with pad = 2, which
    // leaves the single byte "A".
    out.resize(static_cast<size_t>(n) - pad);
    bytes.swap(out);
    return true;
}

std::string deflate(const std::string& bytes) {
    // The worst-case compressed size, so the buffer can't be too small; `compress` then overwrites
    // `length` with the size used. Even empty input gives a non-empty stream, so an empty result
    // means failure.
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(length, '\0');
    if (::compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                   static_cast<uLong>(bytes.size())) != Z_OK) {
        return {};
    }
    out.resize(length);
    return out;
}

bool inflate(const std::string& stream, size_t cap, std::string& bytes) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char chunk[16384];
    int rc = Z_OK;
    // Each pass drains up to 16384 bytes into `chunk`. The loop ends on the end of the stream, on
    // an error, or when truncated input allows no more progress.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = ::inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        // Checked after every chunk, so `out` passes `cap` by at most one chunk before the loop
        // stops. It also overrides Z_STREAM_END, so a stream whose last chunk crosses the cap is
        // refused; exactly `cap` bytes are accepted.
        if (out.size() > cap) rc = Z_MEM_ERROR;
        if (rc == Z_BUF_ERROR) break;
    }
    // Runs on success and failure alike, since zlib's internal state is released only here.
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
    bytes.swap(out);
    return true;
}

namespace {

// Shared by both directions. Any key length but 16 or 32, or an IV that isn't 16 bytes, is refused
// before OpenSSL reads the raw pointers, which carry no lengths.
bool aes(bool encrypt, const std::string& key, const std::string& iv, const std::string& in, std::string& out) {
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
    if (!cipher || iv.size() != 16) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) return false;
    // Padding adds 1 to 16 bytes, so 32 spare bytes are enough: 16 bytes of plaintext become 32 of
    // ciphertext.
    std::string result(in.size() + 32, '\0');
    int n = 0, tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(result.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
        return false;
    }
    result.resize(static_cast<size_t>(n + tail));
    out.swap(result);
    return true;
}

}  // namespace

bool aesEncrypt(const std::string& key, const std::string& iv, const std::string& plain, std::string& cipher) {
    return aes(true, key, iv, plain, cipher);
}

bool aesDecrypt(const std::string& key, const std::string& iv, const std::string& cipher, std::string& plain) {
    return aes(false, key, iv, cipher, plain);
}

const ServerKey& ServerKey::instance() {
    // Built on first use; C++ makes this initialisation thread-safe, so concurrent first callers
    // get the same key.
    static const ServerKey key;
    return key;
}

ServerKey::ServerKey() {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    key_ = pkey;
    // After a failed generation the object still exists, with an empty PEM and a `decrypt` that
    // returns false.
    if (!pkey) return;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (bio && PEM_write_bio_PUBKEY(bio.get(), pkey) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        // `data` points into memory the BIO owns, so the text is copied before the BIO is freed.
        if (n > 0) publicPem_.assign(data, static_cast<size_t>(n));
    }
}

ServerKey::~ServerKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool ServerKey::decrypt(const std::string& blocks, std::string& plain) const {
    auto* pkey = static_cast<EVP_PKEY*>(key_);
    if (!pkey || blocks.empty()) return false;
    // The modulus size, 256 bytes for this key; 512 bytes of input are decrypted as two blocks and
    // their plaintexts joined.
    const size_t block = static_cast<size_t>(EVP_PKEY_get_size(pkey));
    if (blocks.size() % block != 0) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return false;
    }
    std::string out;
    for (size_t offset = 0; offset < blocks.size(); offset += block) {
        std::string part(block, '\0');
        // `n` goes in as the buffer size and comes back as the plaintext length, so it is reset
        // for each block.
        size_t n = part.size();
        if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(part.data()), &n,
                             reinterpret_cast<const unsigned char*>(blocks.data() + offset), block) <= 0) {
            return false;
        }
        out.append(part, 0, n);
    }
    plain.swap(out);
    return true;
}

std::string serverIv() {
    static const unsigned char kIv[16] = {0x51, 0x76, 0x2d, 0x4c, 0x69, 0x6e, 0x6b, 0x21,
                                          0x09, 0x5a, 0x3e, 0x71, 0x0c, 0x44, 0x2b, 0x68};
    // The explicit length keeps all 16 bytes, whatever their values.
    return std::string(reinterpret_cast<const char*>(kIv), sizeof kIv);
}

}  // namespace quorvel::localserver::wire
