/*
 * Converts between bytes and base64 text and decrypts AES-256 data through OpenSSL. Decoding looks
 * each character up in a table and packs the 6-bit values into bytes, while encoding is handed to
 * the shared crypto helper. The methods keep no state between calls apart from the constant table,
 * and decoding and decryption report failure as an empty optional.
 */
#include "api/Helper/Util/QVDataUtil.h"

#include <memory>

#include <openssl/evp.h>

#include "src/utils/qvcryptoutil.h"

namespace {

constexpr size_t kAes256KeyBytes = 32;
constexpr size_t kAesBlockBytes = 16;

// Value of each 7-bit character in the base64 alphabet, -1 for the rest.
struct DecodeTable {
    // Signed, so that -1 can mark characters outside the alphabet beside the values 0 to 63.
    int8_t value[128];
    DecodeTable() {
        static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (auto& v : value) v = -1;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
};

}  // namespace

std::optional<std::vector<uint8_t>> QVDataUtil::dataWithBase64EncodedString(const std::string& text) {
    static const DecodeTable table;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    int kept = 0;
    for (unsigned char c : text) {
        // Characters outside ASCII stand for one replacement character, which is not in the alphabet.
        if (c >= 0x80) continue;
        const int value = table.value[c & 0x7f];
        if (value < 0) continue;
        // Four 6-bit values fill 24 bits, the first one highest. "TWFu" has the values 19, 22, 5
        // and 46, which make 0x4D616E, the bytes of "Man".
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++kept == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            kept = 0;
        }
    }
    // Two characters carry 12 bits, of which the low 4 are dropped; three carry 18 and lose 2.
    // "TQ" gives 1232, and 1232 >> 4 is 77, "M". A single leftover character has too few bits for
    // a byte and is ignored.
    if (kept == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (kept == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string QVDataUtil::base64EncodedString(const std::vector<uint8_t>& data, unsigned wrapWidth) {
    return quorvel::base64EncodedString(data.data(), data.size(), wrapWidth);
}

std::optional<std::vector<uint8_t>> QVDataUtil::aes256Decrypt(const std::vector<uint8_t>& data,
                                                              const std::vector<uint8_t>& key) {
    // OpenSSL takes a bare key pointer and reads 32 bytes from it, so the length must be checked
    // here; bytes beyond the first 32 have no effect.
    if (key.size() < kAes256KeyBytes || data.empty() || data.size() % kAesBlockBytes != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context) return std::nullopt;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1) return std::nullopt;
    EVP_CIPHER_CTX_set_padding(context.get(), 1);
    // The extra block leaves the room that OpenSSL may need for output beyond the input length.
    std::vector<uint8_t> plain(data.size() + kAesBlockBytes);
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), plain.data(), &written, data.data(), static_cast<int>(data.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    // With padding on, the last block is held back until this call, which checks and strips its
    // padding. For 32 bytes of input, written is 16 and tail 0 to 15. Input that holds nothing but
    // padding succeeds with an empty vector, which differs from the empty optional.
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + written, &tail) != 1) return std::nullopt;
    plain.resize(static_cast<size_t>(written + tail));
    return plain;
}
