/*
 * Filters, formats and delivers log lines to a single destination. Formatted calls fill a fixed
 * stack buffer and pass it to `LogMessage::log`, which checks both severities, escapes control
 * characters, adds the line feed and calls `emitTerminated`. That function picks the hook, else
 * the library sink, else the standard error stream. The settings are separate process-wide atomics
 * without a lock, so another thread may see one of two related changes before the other.
 */
#include "engine/base/rtclog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/engineconstants.h"

namespace quorvel::engine {
namespace {

std::atomic<rtc_log_func> gHook{nullptr};
// Both thresholds start at None (5), so an Error line (4) is dropped until a level is set.
std::atomic<int32_t> gMinSeverity{static_cast<int32_t>(LogSeverity::None)};
std::atomic<int32_t> gDebugSeverity{static_cast<int32_t>(LogSeverity::None)};
std::atomic<bool> gToStderr{true};
std::atomic<LibraryLogSink> gLibrarySink{nullptr};
std::atomic<uint64_t> gCutLines{0};
std::atomic<bool> gCutNoted{false};

// Control characters other than the closing line feed would let a peer's text forge lines.
bool needsEscape(std::string_view text) {
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, do not count as control
    // characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Room for four characters and the terminator: byte 0x1b becomes a backslash, an x and
            // its two hex digits.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void noteCut(size_t wanted) {
    gCutLines.fetch_add(1, std::memory_order_relaxed);
    // The exchange lets one caller through, even when several threads cut lines at once. The note
    // goes straight to `log`, not through `formatLine`, so it cannot come back here.
    if (!gCutNoted.exchange(true)) {
        char note[128];
        std::snprintf(note, sizeof note, "<mc>[E] log line of %zu bytes cut to %zu (noted once)", wanted,
                      kLogLineBytes - 1);
        LogMessage::log(LogSeverity::Error, note);
    }
}

// Formats into the caller's stack buffer; a longer text is cut at the buffer.
void formatLine(char (&buffer)[kLogLineBytes], const char* format, va_list args) {
    // `vsnprintf` returns the length wanted, without the terminator: 511 fits the 512-byte buffer,
    // while 512 loses its last character. A null format counts as empty text.
    int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    if (n < 0) {
        buffer[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof buffer) {
        noteCut(static_cast<size_t>(n));
    }
}

// The debug output of a finished, NUL-terminated line: the hook when installed (and nothing
// else), otherwise the standard error stream when that switch is on. One read of the hook: a
// replacement meanwhile takes effect at the next line.
void emitTerminated(const char* text, size_t length, LogSeverity severity) {
    rtc_log_func hook = gHook.load(std::memory_order_acquire);
    if (hook) {
        // The hook gets the line with its closing line feed, counted in the length; the sink below
        // gets it without.
        hook(static_cast<int32_t>(severity), text, static_cast<int32_t>(length));
        return;
    }
    if (LibraryLogSink sink = gLibrarySink.load(std::memory_order_acquire)) {
        size_t shown = length;
        while (shown > 0 && (text[shown - 1] == '\n' || text[shown - 1] == '\r')) --shown;
        sink(severity, std::string_view(text, shown));
        return;
    }
    if (gToStderr.load(std::memory_order_relaxed)) {
        std::fwrite(text, 1, length, stderr);
        std::fflush(stderr);
    }
}

}  // namespace

void LogMessage::log(LogSeverity severity, std::string_view text) {
    int32_t sev = static_cast<int32_t>(severity);
    if (sev < gMinSeverity.load(std::memory_order_relaxed)) return;
    if (sev < gDebugSeverity.load(std::memory_order_relaxed)) return;
    // The finished line: the text (control characters escaped) and a closing line feed, built in
    // a stack buffer when it fits.
    if (!needsEscape(text) && text.size() + 2 <= kLogLineBytes) {
        // Two bytes go to the line feed and the terminator, so 510 characters fit here and 511
        // take the heap path below.
        char line[kLogLineBytes];
        std::memcpy(line, text.data(), text.size());
        line[text.size()] = '\n';
        line[text.size() + 1] = '\0';
        emitTerminated(line, text.size() + 1, severity);
        return;
    }
    std::string line = needsEscape(text) ? escapeControls(text) : std::string(text);
    line += '\n';
    emitTerminated(line.c_str(), line.size(), severity);
}

void LogMessage::vlogf(LogSeverity severity, const char* format, va_list args) {
    // Checked before formatting to save the work; `log` checks again and adds the debug severity.
    if (static_cast<int32_t>(severity) < gMinSeverity.load(std::memory_order_relaxed)) return;
    char buffer[kLogLineBytes];
    formatLine(buffer, format, args);
    log(severity, buffer);
}

void LogMessage::logf(LogSeverity severity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogf(severity, format, args);
    va_end(args);
}

void LogMessage::outputToDebug(std::string_view line, LogSeverity severity) {
    // The view need not be NUL-terminated, so a copy supplies the terminator. No severity check,
    // escaping or added line feed applies on this path.
    std::string owned(line);
    emitTerminated(owned.c_str(), owned.size(), severity);
}

void LogMessage::setMinSeverity(LogSeverity severity) { gMinSeverity.store(static_cast<int32_t>(severity)); }
LogSeverity LogMessage::minSeverity() { return static_cast<LogSeverity>(gMinSeverity.load()); }
void LogMessage::setDebugSeverity(LogSeverity severity) { gDebugSeverity.store(static_cast<int32_t>(severity)); }
LogSeverity LogMessage::debugSeverity() { return static_cast<LogSeverity>(gDebugSeverity.load()); }
void LogMessage::setLogToStderr(bool on) { gToStderr.store(on); }
rtc_log_func LogMessage::hook() { return gHook.load(std::memory_order_acquire); }
uint64_t LogMessage::cutLineCount() { return gCutLines.load(); }

void setLibraryLogSink(LibraryLogSink sink) { gLibrarySink.store(sink, std::memory_order_release); }
LibraryLogSink libraryLogSink() { return gLibrarySink.load(std::memory_order_acquire); }

void setMinDebugLogLevel(int level) {
    // Clamped so the cast stays within the enum: level -3 counts as 0 and gives Verbose, level 9
    // counts as 4 and gives None.
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    auto severity = static_cast<LogSeverity>(level + 1);
    LogMessage::setMinSeverity(severity);
    LogMessage::setDebugSeverity(severity);
}

void logEx(int level, std::string_view text) {
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    LogMessage::log(static_cast<LogSeverity>(level + 1), text);
}

void logExf(int level, const char* format, ...) {
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    va_list args;
    va_start(args, format);
    LogMessage::vlogf(static_cast<LogSeverity>(level + 1), format, args);
    va_end(args);
}

// Captures the hook and the two severities; the standard error switch and the library sink are not
// part of it.
ScopedLogSettings::ScopedLogSettings()
    : hook_(LogMessage::hook()), min_(LogMessage::minSeverity()), debug_(LogMessage::debugSeverity()) {}

ScopedLogSettings::~ScopedLogSettings() {
    rtc_set_log_func(hook_);
    LogMessage::setMinSeverity(min_);
    LogMessage::setDebugSeverity(debug_);
}

}  // namespace quorvel::engine

extern "C" {

void rtc_set_log_func(rtc_log_func hook) { quorvel::engine::gHook.store(hook, std::memory_order_release); }

void rprintlogf(const char* format, ...) {
    using namespace quorvel::engine;
    // Lines from here count as Error whatever tag their text carries, so the minimum severity
    // stops them only at None.
    if (gMinSeverity.load(std::memory_order_relaxed) > static_cast<int32_t>(LogSeverity::Error)) return;
    va_list args;
    va_start(args, format);
    char buffer[kLogLineBytes];
    formatLine(buffer, format, args);
    va_end(args);
    LogMessage::log(LogSeverity::Error, buffer);
}

}  // extern "C"
