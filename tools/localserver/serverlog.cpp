/*
 * Builds prefixed log lines and hands them to a caller's sink or stdout; `line` does not escape
 * its text, so callers pass untrusted parts through `quote` first.
 */
#include "tools/localserver/serverlog.h"

#include <cstdio>

namespace quorvel::localserver {

ServerLog::ServerLog(Sink sink) : mSink(std::move(sink)) {}

void ServerLog::line(const std::string& text) const {
    const std::string full = "[localserver] " + text;
    // Held across the sink call too, so lines from several threads can't interleave; a sink that
    // calls `line` on the same log would deadlock.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSink) {
        mSink(full);
        return;
    }
    std::fwrite(full.data(), 1, full.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string ServerLog::quote(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up, such as UTF-8, pass unchanged instead of comparing below
    // 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

}  // namespace quorvel::localserver
