/*
 * Reports facts about the host from the kernel and keeps one random identifier on disk. The
 * identifier is read back from its file and checked; only when that fails is a new one drawn,
 * saved and returned. Failures give empty text rather than an error.
 */
#include "platform/deviceinfo.h"

#include <cstdio>
#include <mutex>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/fileutil.h"

namespace quorvel::platform {

namespace {

constexpr size_t kUuidLength = 36;

// Accepts the lower-case form that randomUuid prints; upper-case digits fail, and the version and
// variant bits are not looked at.
bool isUuid(const std::string& text) {
    if (text.size() != kUuidLength) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Held from reading to saving, so two threads cannot each make a different identifier on first
// use.
std::mutex gVendorMutex;

}  // namespace

std::string DeviceInfo::randomUuid() {
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so each round continues after those already
        // filled.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n <= 0) return {};
        filled += static_cast<size_t>(n);
    }
    // Only the high four bits are replaced: 0xab becomes 0x4b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[kUuidLength + 1];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string DeviceInfo::vendorIdentifier(const std::string& workDirectory) {
    std::lock_guard<std::mutex> lock(gVendorMutex);
    const std::string path = workDirectory + "/" + kVendorIdFileName;
    std::string kept;
    if (readSmallFile(path, 256, kept)) {
        while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
        if (isUuid(kept)) return kept;
    }
    const std::string made = randomUuid();
    if (made.empty()) return {};
    // An identifier that cannot be saved is not returned, since the next call would make another.
    if (!makePrivateDirectory(workDirectory) || !writeFileAtomically(path, made + "\n")) return {};
    return made;
}

std::string DeviceInfo::systemVersion() {
    struct utsname names{};
    return ::uname(&names) == 0 ? names.release : "";
}

std::string DeviceInfo::deviceName() {
    char name[256] = {};
    // The last byte is held back and stays zero, so the text is terminated even if the name fills
    // the rest.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string DeviceInfo::model() {
    struct utsname names{};
    return ::uname(&names) == 0 ? names.machine : "";
}

}  // namespace quorvel::platform
