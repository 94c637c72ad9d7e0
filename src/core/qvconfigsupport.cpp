/*
 * Gives the configuration and server-list code tolerant JSON lookups, clamped number parsing and
 * whole-file reads and writes. Failure shows in the return value: nullptr, the fallback or false.
 * A lookup returns a pointer into the parsed document, which must therefore outlive it.
 */
#include "src/core/qvconfigsupport.h"

#include "src/utils/qvutil.h"
#include "src/runtime/qvjsonreader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quorvel::cfg {

bool parseJson(rapidjson::Document& doc, const std::string& text) {
    return json::parseDocument(doc, text);
}

const rapidjson::Value* stringMember(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return nullptr;
    return &it->value;
}

const rapidjson::Value* objectMember(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsObject()) return nullptr;
    return &it->value;
}

// Text after the digits is ignored: "443abc" gives 443. strtoll itself stops at the long long
// limits, so even a number of thirty digits reaches the clamp and gives INT_MAX.
int decimalInt(const std::string& text, int fallback) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin) return fallback;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    content = ss.str();
    return true;
}

bool writeWholeFile(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = content.data();
    size_t left = content.size();
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // close can report a write error that came late, so its failure counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

int64_t nowMs() { return QVTimeUtil::intTimestamp(); }

}  // namespace quorvel::cfg
