#include "media/signal/xsignallog.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "media/signal/xsignalconstants.h"

namespace quorvel::xsig {

namespace {

void defaultLogFunc(const char* text, int len) {
    if (len > 1) std::fwrite(text, 1, static_cast<size_t>(len - 1), stdout);
    std::fflush(stdout);
}

std::atomic<xsignal_log_func> gLogFunc{&defaultLogFunc};
std::atomic<xsignal_log_wanted> gLogWanted{nullptr};

bool logWanted() {
    const xsignal_log_wanted wanted = gLogWanted.load(std::memory_order_relaxed);
    return !wanted || wanted();
}

// Keys whose values are secrets wherever they appear in a logged JSON text.
constexpr std::string_view kSecretKeys[] = {"tkt", "ticket", "credential", "password", "pwd", "token"};
constexpr std::string_view kIcePwd = "a=ice-pwd:";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Number of backslashes right before position `pos`.
size_t backslashesBefore(std::string_view s, size_t pos) {
    size_t n = 0;
    while (pos > n && s[pos - n - 1] == '\\') ++n;
    return n;
}

// End (one past) of the JSON value starting at `pos`, whose string quotes are escaped with
// `level` backslashes (0 in the frame itself, 1 inside a string of it). Returns npos when the
// text ends first (a line cut short): the value then runs to the end.
size_t valueEnd(std::string_view s, size_t pos, size_t level) {
    auto isQuoteAt = [&](size_t i) { return s[i] == '"' && backslashesBefore(s, i) == level; };
    if (pos >= s.size()) return std::string_view::npos;
    if (isQuoteAt(pos)) {
        for (size_t i = pos + 1; i < s.size(); ++i) {
            if (isQuoteAt(i)) return i + 1;
        }
        return std::string_view::npos;
    }
    if (s[pos] == '{' || s[pos] == '[') {
        int depth = 0;
        bool inString = false;
        for (size_t i = pos; i < s.size(); ++i) {
            char c = s[i];
            if (c == '"' && backslashesBefore(s, i) == level) {
                inString = !inString;
            } else if (!inString && (c == '{' || c == '[')) {
                ++depth;
            } else if (!inString && (c == '}' || c == ']')) {
                if (--depth == 0) return i + 1;
            }
        }
        return std::string_view::npos;
    }
    size_t i = pos;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i]) && s[i] != '\\') ++i;
    return i;
}

}  // namespace

int xsignal_set_log_func(xsignal_log_func func) {
    gLogFunc.store(func ? func : &defaultLogFunc);
    // A new sink takes every line until its owner says otherwise.
    gLogWanted.store(nullptr);
    return 0;
}

void xsignal_set_log_wanted(xsignal_log_wanted wanted) { gLogWanted.store(wanted); }

std::string xsig_redact_secrets(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t copied = 0;
    size_t i = 0;
    while (i < s.size()) {
        // "a=ice-pwd:<value>" up to the end of the SDP line (raw or escaped line end) or string.
        if (s[i] == 'a' && s.compare(i, kIcePwd.size(), kIcePwd) == 0) {
            size_t v = i + kIcePwd.size();
            size_t e = v;
            while (e < s.size() && s[e] != '\r' && s[e] != '\n' && s[e] != '\\' && s[e] != '"' && s[e] != ' ') ++e;
            out.append(s, copied, v - copied);
            out += "***";
            copied = i = e;
            continue;
        }
        // "<key>": <value> with the key quoted plainly or escaped once (a frame inside a string).
        if (s[i] == '"') {
            bool matched = false;
            for (std::string_view key : kSecretKeys) {
                size_t level = backslashesBefore(s, i);
                if (level > 1) break;
                size_t k = i + 1;
                if (s.compare(k, key.size(), key) != 0) continue;
                size_t close = k + key.size() + level;  // the closing quote of the key
                if (close >= s.size() || s[close] != '"' || backslashesBefore(s, close) != level) continue;
                size_t p = close + 1;
                while (p < s.size() && isSpace(s[p])) ++p;
                if (p >= s.size() || s[p] != ':') continue;
                ++p;
                while (p < s.size() && isSpace(s[p])) ++p;
                // The value starts at p; for an escaped level its quote is preceded by a backslash.
                size_t start = p;
                if (level == 1 && p + 1 < s.size() && s[p] == '\\' && s[p + 1] == '"') start = p + 1;
                size_t end = valueEnd(s, start, level);
                out.append(s, copied, p - copied);
                if (start < s.size() && s[start] == '"') {
                    out.append(s, p, start - p + 1);  // keep the opening quote (and its escape)
                    out += "***";
                    if (end != std::string_view::npos) out.append(s, end - 1 - level, level + 1);
                } else {
                    out += "***";
                }
                copied = i = (end == std::string_view::npos ? s.size() : end);
                matched = true;
                break;
            }
            if (matched) continue;
        }
        ++i;
    }
    out.append(s, copied, std::string_view::npos);
    return out;
}

std::string xsig_escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char hex[5];
                std::snprintf(hex, sizeof(hex), "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControl(std::string_view s) {
    // Eight bytes at a time (this runs over every logged frame): a word holds a byte below 0x20
    // or a 0x7f exactly when these bit tests say so.
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const uint64_t below20 = (w - ones * 0x20) & ~w & highs;
        const uint64_t x7f = w ^ (ones * 0x7f);
        const uint64_t is7f = (x7f - ones) & ~x7f & highs;
        if (below20 | is7f) return true;
    }
    for (; i < s.size(); ++i) {
        if (isControl(static_cast<unsigned char>(s[i]))) return true;
    }
    return false;
}

bool maySecret(std::string_view s) {
    // The markers are found through their rarest byte: the 'k' of "tkt" and "ticket", the '=' of
    // "a=ice-pwd:".
    const char* begin = s.data();
    const char* end = begin + s.size();
    auto at = [&](const char* p, std::string_view part) {
        return p >= begin && static_cast<size_t>(end - p) >= part.size() && std::memcmp(p, part.data(), part.size()) == 0;
    };
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, 'k', static_cast<size_t>(end - p)))); ++p) {
        if (at(p - 1, "tkt") || at(p - 3, "ticket")) return true;
    }
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)))); ++p) {
        if (at(p - 1, kIcePwd)) return true;
    }
    // The keys of TURN credentials and other secrets ("credential", "password", "pwd", "token").
    for (std::string_view key : {std::string_view("credential"), std::string_view("password"),
                                 std::string_view("pwd"), std::string_view("token")}) {
        if (s.find(key) != std::string_view::npos) return true;
    }
    return false;
}

// Cleans the line in `buffer` (which has room for two more bytes), cuts it, appends the newline
// and the zero and hands it to the sink.
void emit(char* buffer, size_t length) {
    length = std::min(length, MAX_LOG_LINE_BYTES);
    std::string_view raw(buffer, length);
    const bool secret = maySecret(raw);
    const bool control = hasControl(raw);
    if (!secret && !control) {
        buffer[length] = '\n';
        buffer[length + 1] = '\0';
        gLogFunc.load()(buffer, static_cast<int>(length + 2));
        return;
    }
    std::string line = secret ? xsig_redact_secrets(raw) : std::string(raw);
    if (control) line = xsig_escape_controls(line);
    if (line.size() > MAX_LOG_LINE_BYTES) line.resize(MAX_LOG_LINE_BYTES);
    line += '\n';
    line += '\0';
    gLogFunc.load()(line.data(), static_cast<int>(line.size()));
}

const char* levelPrefix(char level) {
    switch (level) {
        case 'E': return "<xsig>[E] ";
        case 'D': return "<xsig>[D] ";
        default: return "<xsig>[I] ";
    }
}

std::atomic<bool> gFrameDump{false};

// The value of the first "<key>": in `s` when it is a number or a short text; empty otherwise.
std::string_view scalarOf(std::string_view s, std::string_view key) {
    constexpr size_t kMaxValue = 64;
    size_t from = 0;
    while (true) {
        const size_t at = s.find(key, from);
        if (at == std::string_view::npos) return {};
        from = at + key.size();
        if (at == 0 || s[at - 1] != '"' || from >= s.size() || s[from] != '"') continue;
        size_t p = from + 1;
        while (p < s.size() && isSpace(s[p])) ++p;
        if (p >= s.size() || s[p] != ':') continue;
        ++p;
        while (p < s.size() && isSpace(s[p])) ++p;
        if (p >= s.size()) return {};
        if (s[p] == '"') {
            const size_t end = s.find('"', p + 1);
            if (end == std::string_view::npos || end - p - 1 > kMaxValue) return {};
            return s.substr(p + 1, end - p - 1);
        }
        size_t end = p;
        while (end < s.size() && end - p < kMaxValue && (s[end] == '-' || (s[end] >= '0' && s[end] <= '9'))) ++end;
        return s.substr(p, end - p);
    }
}
constexpr size_t kLevelPrefixLength = 10;

}  // namespace

// Most lines fit a small buffer on the stack; longer ones get one of their own on the heap.
constexpr size_t kSmallLine = 1024;

void xsig_vlog(char level, const char* format, va_list args) {
    if (!logWanted()) return;
    char small[kSmallLine];
    std::memcpy(small, levelPrefix(level), kLevelPrefixLength);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small + kLevelPrefixLength, kSmallLine - 2 - kLevelPrefixLength, format, args);
    if (n < 0) n = 0;
    size_t length = std::min(MAX_LOG_LINE_BYTES, kLevelPrefixLength + static_cast<size_t>(n));
    if (static_cast<size_t>(n) < kSmallLine - 2 - kLevelPrefixLength) {  // the whole text fitted
        va_end(again);
        emit(small, length);
        return;
    }
    std::string big(length + 3, '\0');
    std::memcpy(big.data(), small, kLevelPrefixLength);
    std::vsnprintf(big.data() + kLevelPrefixLength, length + 1 - kLevelPrefixLength, format, again);
    va_end(again);
    emit(big.data(), length);
}

void xsig_log_text(char level, const char* what, const char* text, size_t length) {
    if (!logWanted()) return;
    const size_t whatLength = std::strlen(what);
    const size_t total = std::min(MAX_LOG_LINE_BYTES, kLevelPrefixLength + whatLength + length);
    char small[kSmallLine];
    std::string big;
    char* buffer = small;
    if (total + 2 > kSmallLine) {
        big.resize(total + 2);
        buffer = big.data();
    }
    std::memcpy(buffer, levelPrefix(level), kLevelPrefixLength);
    size_t n = kLevelPrefixLength;
    const size_t whatPart = std::min(whatLength, total - n);
    std::memcpy(buffer + n, what, whatPart);
    n += whatPart;
    const size_t textPart = std::min(length, total - n);
    std::memcpy(buffer + n, text, textPart);
    n += textPart;
    emit(buffer, n);
}

void xsig_set_frame_dump(bool on) { gFrameDump.store(on); }

bool xsig_frame_dump() { return gFrameDump.load(); }

void xsig_log_frame(const char* what, const char* text, size_t length) {
    // Nobody listens: neither the summary nor the dump is built.
    if (!logWanted()) return;
    const std::string_view frame(text ? text : "", text ? length : 0);
    std::string summary = "op=";
    summary += scalarOf(frame, "op");
    for (std::string_view key : {std::string_view("tsxId"), std::string_view("rtcId")}) {
        const std::string_view value = scalarOf(frame, key);
        if (value.empty()) continue;
        summary += ' ';
        summary += key;
        summary += '=';
        summary += value;
    }
    summary += " bytes=" + std::to_string(frame.size());
    xsig_log_text('I', what, summary.data(), summary.size());
    if (gFrameDump.load()) xsig_log_text('D', what, frame.data(), frame.size());
}

void xsig_log(char level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    xsig_vlog(level, format, args);
    va_end(args);
}

}  // namespace quorvel::xsig
