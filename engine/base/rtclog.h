#pragma once
// The engine's log: every line of the engine and of our code inside it goes out through one
// place, which hands it to the host's hook when one is installed, otherwise to the library's log
// (setLibraryLogSink) and, for the engine alone, to the standard error stream.
//
// Severities are the engine's: 0 sensitive, 1 verbose, 2 info, 3 warning, 4 error, 5 none. Lines
// below the minimum severity are not built; both the minimum and the debug severity are 5 until
// the RTC layer sets the level (`setMinDebugLogLevel`).
//
// The hook is one process-wide atomic pointer: it may be replaced while other threads log, and
// it is called on whatever thread finishes a line, possibly several at once.

#include <cstdarg>
#include <cstdint>
#include <string_view>

#include "include/lumatrine/media.h"

// rtc_set_log_func and rprintlogf are declared in the public C header.

namespace quorvel::engine {

enum class LogSeverity : int32_t { Sensitive = 0, Verbose = 1, Info = 2, Warning = 3, Error = 4, None = 5 };

class LogMessage {
public:
    // One line at `severity`: dropped below the minimum severity, else finished with a line feed
    // and handed to the debug output when it reaches the debug severity.
    static void log(LogSeverity severity, std::string_view text);
    static void logf(LogSeverity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void vlogf(LogSeverity severity, const char* format, va_list args);

    // The debug output of a finished line: the hook when installed (and nothing else), otherwise
    // the library's log sink when set, otherwise the standard error stream when that switch is on.
    static void outputToDebug(std::string_view line, LogSeverity severity);

    static void setMinSeverity(LogSeverity severity);
    static LogSeverity minSeverity();
    static void setDebugSeverity(LogSeverity severity);
    static LogSeverity debugSeverity();
    static void setLogToStderr(bool on);
    static rtc_log_func hook();

    // Lines cut because they did not fit the line buffer (process-wide, for tests).
    static uint64_t cutLineCount();
};

// The object interface's level (0 verbose ... 3 error): severity = level + 1, applied as both the
// minimum and the debug severity.
void setMinDebugLogLevel(int level);
// A line of the object interface at `level` (severity level + 1).
void logEx(int level, std::string_view text);
void logExf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where the lines of the engine and of the media layer go when the host installed no hook (and,
// for the media layer, no logger delegate): the library's own log, once the client has set it.
// Without one they go to the standard error stream (when that switch is on), as for the engine
// alone. One process-wide atomic pointer; called on the thread that finishes a line, with the
// line without its closing line feed.
using LibraryLogSink = void (*)(LogSeverity severity, std::string_view line);
void setLibraryLogSink(LibraryLogSink sink);
LibraryLogSink libraryLogSink();

// Restores the log's process-wide settings when it leaves its scope (for tests).
class ScopedLogSettings {
public:
    ScopedLogSettings();
    ~ScopedLogSettings();
    ScopedLogSettings(const ScopedLogSettings&) = delete;
    ScopedLogSettings& operator=(const ScopedLogSettings&) = delete;

private:
    rtc_log_func hook_;
    LogSeverity min_;
    LogSeverity debug_;
};

}  // namespace quorvel::engine

#define RTC_LOGI(...) ::quorvel::engine::LogMessage::logf(::quorvel::engine::LogSeverity::Error, __VA_ARGS__)
