#pragma once
// The DTLS-SRTP protection profiles this engine negotiates (the use_srtp identifiers) and the
// key and salt lengths each takes.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

enum class SrtpProfile : uint16_t { None = 0, Aes128CmSha1_80 = 0x0001, AeadAes128Gcm = 0x0007 };

inline size_t srtpKeyLength(SrtpProfile p) { return p == SrtpProfile::None ? 0 : 16; }
inline size_t srtpSaltLength(SrtpProfile p) {
    switch (p) {
        case SrtpProfile::Aes128CmSha1_80: return 14;
        case SrtpProfile::AeadAes128Gcm: return 12;
        default: return 0;
    }
}
const char* srtpProfileName(SrtpProfile p);

}  // namespace quorvel::engine
