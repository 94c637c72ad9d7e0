#pragma once
// Text helpers of the public interface: the bridge between the application's texts and the
// core's UTF-8 texts, the application-key test, trimming, the attachment buffer folder and its
// file names, re-rooting of stored file paths, and base64 and decryption of values stored by
// the previous version of the library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"
#include "platform/qvvalue.h"

class QV_EXPORT QVStringUtil {
public:
    // The text of a value; null and every value that is not a text give the empty text.
    static std::string toStdString(const quorvel::platform::QVValue& value);
    // The text when it is valid UTF-8, else the empty text.
    static std::string stdToNSString(const std::string& text);
    // The text; a null pointer gives the empty text.
    static std::string charToStdString(const char* text);
    // True when the text is non-empty and holds exactly one "#" (either side may be empty).
    static bool isAppkey(const std::string& text);
    // Without leading and trailing white space and line breaks.
    static std::string trimWhiteSpace(const std::string& text);

    // The work folder of the options (set by the options) and the home folder ($HOME unless
    // set, for tests).
    static void setWorkPath(const std::string& path);
    static std::string workPath();
    static void setHomePath(const std::string& path);
    static std::string homePath();

    // The attachment buffer: the work folder + "/chatbuffer", created (0700) when missing.
    // Empty (and an error in the log) while no work folder is set.
    static std::string dataBufferPath();
    // A new file path in the buffer folder named after the current time in milliseconds
    // ("thumb_" first for a thumbnail). The file is created empty (0600) so that no other call
    // of this process or another can get the same path: on a clash "_1", "_2", ... is
    // appended. Empty when no file could be created.
    static std::string cacheFilePath(bool thumbnail);
    // A stored path re-rooted onto the current home folder: unchanged when empty or when it
    // contains the work folder; otherwise what precedes its last "/Documents/" (else its last
    // "/Library/") is replaced by the home folder; unchanged when it has neither.
    static std::string resetLocalPath(const std::string& path);

    // Base64 text to bytes (the lenient decoder of QVDataUtil).
    static std::optional<std::vector<uint8_t>> base64DecodedData(const std::string& text);
    // Base64 of AES-256-ECB cipher text to plain text: the empty text when nothing decodes or
    // decryption fails, none when the plain bytes are not UTF-8. Trailing zero bytes are removed.
    static std::optional<std::string> aes256Base64Decrypt(const std::string& text, const std::vector<uint8_t>& key);
    // The same with the previous version's key. An empty text comes back unchanged. Without a
    // key set, the empty text (and one warning in the log).
    static std::optional<std::string> aes256Base64Decrypt(const std::string& text);
    // The previous version's 32-byte key, set by the application before it creates its
    // options; false (and nothing kept) for any other length. An empty key removes the one set.
    // Never logged.
    static bool setPreviousVersionKey(const std::vector<uint8_t>& key);
    static bool hasPreviousVersionKey();
};
