/*
 * Checks and trims UTF-8 text, builds paths under a work folder and a home folder, and decrypts
 * stored values. Validation and trimming share one decoder, so both agree on what a character is.
 * The folders and the key are process-wide state, each under its own mutex, and callers get
 * copies. The work folder must be set before a buffer or cache path is asked for, and the key
 * before the decryption form that takes none.
 */
#include "api/Helper/Util/QVStringUtil.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "api/Helper/QVApiConstants.h"
#include "api/Helper/Util/QVDataUtil.h"
#include "platform/fileutil.h"
#include "src/utils/qvlog.h"

namespace {

// The paths and the key are never destroyed: threads still at work while the process exits read them.
std::mutex gPathMutex;
std::string& gWorkPath = *new std::string;
// No value means not set, so HOME is read at each call. An empty text counts as set and hides
// HOME.
std::optional<std::string>& gHomePath = *new std::optional<std::string>;

std::mutex gKeyMutex;
std::vector<uint8_t>& gPreviousVersionKey = *new std::vector<uint8_t>;
std::once_flag gMissingKeyWarning;

// Decodes one UTF-8 sequence at `i`; false when it is not a well-formed one.
bool decodeUtf8(const std::string& text, size_t i, uint32_t& codePoint, size_t& length) {
    // Plain char may be signed: without the cast, byte 0xe2 would be negative and pass the ASCII
    // test below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        codePoint = lead;
        length = 1;
        return true;
    }
    // The smallest code point that needs this length. It refuses overlong forms: c0 af would give
    // 0x2f, below 0x80.
    uint32_t minimum;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        codePoint = lead & 0x1f;
        minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        codePoint = lead & 0x0f;
        minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    // Must precede the loop, which reads the following bytes: e2 82 at the end of the text
    // announces three bytes but has two.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return false;
        // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3f);
    }
    if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return false;
    return true;
}

bool isValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t codePoint = 0;
        size_t length = 0;
        // A decoded sequence is at least one byte long, so the loop moves on. An empty text is
        // valid.
        if (!decodeUtf8(text, i, codePoint, length)) return false;
        i += length;
    }
    return true;
}

// Takes a decoded code point, not a byte: the byte a0 also ends the two-byte sequence c3 a0, which
// is a letter.
bool isWhiteSpaceOrNewline(uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string homeFolder() {
    std::lock_guard<std::mutex> lock(gPathMutex);
    if (gHomePath) return *gHomePath;
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

}  // namespace

std::string QVStringUtil::toStdString(const quorvel::platform::QVValue& value) { return value.text(); }

std::string QVStringUtil::stdToNSString(const std::string& text) { return isValidUtf8(text) ? text : std::string(); }

std::string QVStringUtil::charToStdString(const char* text) { return text ? std::string(text) : std::string(); }

bool QVStringUtil::isAppkey(const std::string& text) {
    size_t hashes = 0;
    // The comparison adds 0 or 1: "a#b" counts 1 and passes, "a#b#c" counts 2 and fails.
    for (char c : text) hashes += c == '#';
    return !text.empty() && hashes == 1;
}

std::string QVStringUtil::trimWhiteSpace(const std::string& text) {
    if (!isValidUtf8(text)) {
        // Bytes that are not UTF-8: trim the ASCII white space only.
        const auto first = text.find_first_not_of(" \t\n\v\f\r");
        if (first == std::string::npos) return {};
        return text.substr(first, text.find_last_not_of(" \t\n\v\f\r") - first + 1);
    }
    // Walk the characters and keep the span between the first and the last one that is not blank.
    size_t begin = std::string::npos, end = 0;
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        size_t length = 0;
        // The result can be ignored because the whole text was validated above, so length is never
        // 0 here.
        decodeUtf8(text, i, c, length);
        if (!isWhiteSpaceOrNewline(c)) {
            if (begin == std::string::npos) begin = i;
            // One past the last non-blank character, so inner blanks stay. For the bytes e3 80 80
            // 61 20 62 20, begin is 3 and end is 6, which leaves "a b".
            end = i + length;
        }
        i += length;
    }
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

void QVStringUtil::setWorkPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gPathMutex);
    gWorkPath = path;
}

std::string QVStringUtil::workPath() {
    std::lock_guard<std::mutex> lock(gPathMutex);
    return gWorkPath;
}

void QVStringUtil::setHomePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gPathMutex);
    gHomePath = path;
}

std::string QVStringUtil::homePath() { return homeFolder(); }

std::string QVStringUtil::dataBufferPath() {
    const std::string work = workPath();
    if (work.empty()) {
        quorvel::QVLog::getInstance()->getErrorLogStream() << "QVStringUtil: no work folder is set; no buffer folder";
        return {};
    }
    const std::string path = work + "/chatbuffer";
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        std::string error;
        // A failure is only logged and the path still returned; cacheFilePath then finds out when
        // its open fails.
        if (!quorvel::platform::makePrivateDirectory(path, &error)) {
            quorvel::QVLog::getInstance()->getWarningLogStream() << "QVStringUtil: buffer folder: " << error;
        }
    }
    return path;
}

std::string QVStringUtil::cacheFilePath(bool thumbnail) {
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const std::string folder = dataBufferPath();
    if (folder.empty()) return {};
    const std::string base = folder + "/" + (thumbnail ? "thumb_" : "") + std::to_string(now);
    // Attempt 0 is the bare name, so one more name is tried than the constant says. Suffixes are
    // needed when two calls fall in the same millisecond.
    for (int attempt = 0; attempt <= qvsdk::kCacheFileNameAttempts; ++attempt) {
        const std::string path = attempt == 0 ? base : base + "_" + std::to_string(attempt);
        // O_EXCL makes the test for an existing name and the creation one step, so two callers
        // cannot both win a name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another suffix; a missing folder or a refused permission ends
        // the search.
        if (errno != EEXIST) break;
    }
    quorvel::QVLog::getInstance()->getErrorLogStream() << "QVStringUtil: no cache file could be created in "
                                                       << dataBufferPath();
    return {};
}

std::string QVStringUtil::resetLocalPath(const std::string& path) {
    if (path.empty()) return path;
    const std::string work = workPath();
    // The empty test matters: an empty text is found in every path, so without it nothing would be
    // re-rooted while no work folder is set.
    if (!work.empty() && path.find(work) != std::string::npos) return path;
    for (const char* anchor : {"/Documents/", "/Library/"}) {
        const auto position = path.rfind(anchor);
        // The anchor itself is kept: with home "/home/u", "/old/Documents/a.jpg" becomes
        // "/home/u/Documents/a.jpg". "/Documents/" is tried first and wins even when "/Library/"
        // stands later in the path.
        if (position != std::string::npos) return homeFolder() + path.substr(position);
    }
    return path;
}

std::optional<std::vector<uint8_t>> QVStringUtil::base64DecodedData(const std::string& text) {
    return QVDataUtil::dataWithBase64EncodedString(text);
}

std::optional<std::string> QVStringUtil::aes256Base64Decrypt(const std::string& text, const std::vector<uint8_t>& key) {
    const auto cipher = QVDataUtil::dataWithBase64EncodedString(text);
    if (!cipher) return std::string();
    auto plain = QVDataUtil::aes256Decrypt(*cipher, key);
    if (!plain || plain->empty()) return std::string();
    while (!plain->empty() && plain->back() == 0) plain->pop_back();
    std::string result(plain->begin(), plain->end());
    // Tested after the zero bytes are gone. Plain bytes that were all zero give an empty text,
    // which is valid.
    if (!isValidUtf8(result)) return std::nullopt;
    return result;
}

std::optional<std::string> QVStringUtil::aes256Base64Decrypt(const std::string& text) {
    if (text.empty()) return text;
    std::vector<uint8_t> key;
    {
        // The key is copied so that decryption runs without the lock and a concurrent change of
        // key cannot touch it.
        std::lock_guard<std::mutex> lock(gKeyMutex);
        key = gPreviousVersionKey;
    }
    if (key.empty()) {
        std::call_once(gMissingKeyWarning, [] {
            quorvel::QVLog::getInstance()->getWarningLogStream()
                << "QVStringUtil: no previous-version key is set; stored values of the previous version cannot be read";
        });
        return std::string();
    }
    return aes256Base64Decrypt(text, key);
}

bool QVStringUtil::setPreviousVersionKey(const std::vector<uint8_t>& key) {
    // A refused length leaves the key set before in force. An empty key passes this test and
    // clears the stored one.
    if (!key.empty() && key.size() != qvsdk::kPreviousVersionKeyBytes) return false;
    std::lock_guard<std::mutex> lock(gKeyMutex);
    gPreviousVersionKey = key;
    return true;
}

bool QVStringUtil::hasPreviousVersionKey() {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    return !gPreviousVersionKey.empty();
}
