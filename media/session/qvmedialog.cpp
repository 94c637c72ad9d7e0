/*
 * Writes stamped, escaped log lines to an optional file and passes each line on to one further
 * receiver. onLogMessage builds the file line in a shared buffer, with appendStamp adding the time
 * and thread and appendEscapedLine the text, then hands the raw line to the delegate, the library
 * sink or standard error. setLogToFileEnabled switches the file on and off and reports its own
 * progress through the same onLogMessage, which works because the lock is recursive.
 */
#include "media/session/qvmedialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>

#include "engine/base/rtclog.h"
#include "media/rtc/xocutil.h"

namespace {

// The thread number is fetched by a system call once per thread and then kept in thread-local
// storage, so stamping a line stays cheap.
unsigned currentKernelThread() {
    thread_local const unsigned tid = static_cast<unsigned>(::syscall(SYS_gettid));
    return tid;
}

// The text without one final line feed (and a CR before it), control characters escaped.
void appendEscapedLine(std::string& out, const std::string& text) {
    // Only one line ending is taken off: "a\r\n" leaves "a", but "a\n\n" leaves one feed, which is
    // escaped. A final CR without a line feed is escaped too.
    size_t length = text.size();
    if (length > 0 && text[length - 1] == '\n') {
        --length;
        if (length > 0 && text[length - 1] == '\r') --length;
    }
    size_t plainFrom = 0;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and pass through; UTF-8
        // text stays readable.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) continue;
        if (c == '\t') continue;
        // Ordinary characters are copied in runs: what lies between the last escaped character and
        // this one goes out in one append, and the run restarts after it.
        out.append(text, plainFrom, i - plainFrom);
        plainFrom = i + 1;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            // High half first: byte 0x1b is written as \x1b.
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    out.append(text, plainFrom, length - plainFrom);
    out += '\n';
}

// The stamp resolves to one second, so two files opened within the same second get the same base
// name; the suffix loop in setLogToFileEnabled separates them.
std::string fileStamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return text;
}

}  // namespace

QVMediaLog::QVMediaLog() = default;

QVMediaLog::~QVMediaLog() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void QVMediaLog::setWallClockForTesting(WallClock clock) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // An empty function brings the system clock back, as each use tests clock_ before calling it.
    clock_ = std::move(clock);
}

void QVMediaLog::setLoggerDelegate(std::weak_ptr<QVMediaLoggerDelegate> delegate) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVMediaLoggerDelegate> QVMediaLog::loggerDelegate() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The caller gets a strong reference, or null when the delegate is gone, and can use it after
    // the lock is released.
    return delegate_.lock();
}

std::string QVMediaLog::logFilePath() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return path_;
}

bool QVMediaLog::setLogToFileEnabled(bool on, const std::string& dir) {
    // Opening and closing hold the sink's lock: a writer never sees a file being closed.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!on) {
        if (file_) std::fclose(file_);
        file_ = nullptr;
        path_.clear();
        return true;
    }
    if (file_) return true;
    if (dir.empty()) {
        onLogMessage("<csdk>[W] no folder for the log file");
        return false;
    }
    quorvel::media::XOCUtil::makeDir(dir);
    const std::string base = dir + "/QMediaLog-" + fileStamp(clock_ ? clock_() : std::chrono::system_clock::now());
    int fd = -1;
    std::string path;
    // The plain name is tried first, then "-1" up to "-1000". Only a name already taken leads to
    // another try; any other error, such as a missing permission, would fail for the next name as
    // well and ends the loop.
    for (int suffix = 0; suffix <= kMediaLogMaxNameSuffix && fd < 0; ++suffix) {
        path = base + (suffix == 0 ? "" : "-" + std::to_string(suffix)) + ".txt";
        // O_EXCL: a name that exists (a file, or a link wherever it points) is never opened.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    // file_ is still null here, so this line reaches the delegate, sink or console but not the new
    // file. It names the last path tried, even when opening failed.
    onLogMessage("<csdk>[I] cfilename=" + path);
    if (fd >= 0) {
        ::fchmod(fd, 0600);  // whatever the process's umask left of it
        // On success the stream owns the descriptor and fclose releases both. On failure the
        // descriptor is still ours and has to be closed by hand.
        file_ = ::fdopen(fd, "w");
        if (!file_) {
            ::close(fd);
        } else {
            path_ = path;
        }
    }
    char handle[64];
    // When opening worked, file_ is already set and this becomes the first line of the new file.
    std::snprintf(handle, sizeof handle, "<csdk>[I] logFile=%p", static_cast<void*>(file_));
    onLogMessage(handle);
    return file_ != nullptr;
}

// Appends to buffer_ and uses the cached second, so the caller must hold lock_.
void QVMediaLog::appendStamp(std::chrono::system_clock::time_point now) {
    const auto sinceEpoch = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    int millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
    std::time_t second = static_cast<std::time_t>(seconds.count());
    // Example: 250 ms before the epoch, the cast truncates to second 0 and leaves -250 ms; this
    // turns it into second -1 and 750 ms.
    if (millis < 0) {  // before 1970: the second below
        millis += 1000;
        second -= 1;
    }
    // Local time is formatted only when the second changes; lines within the same second reuse
    // stampText_.
    if (second != stampSecond_) {
        std::tm local{};
        localtime_r(&second, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        stampText_ = text;
        stampSecond_ = second;
    }
    char rest[40];
    // At most 18 characters (four for the milliseconds, ten thread digits, the rest punctuation),
    // so the buffer always holds the whole text and n is its true length.
    const int n = std::snprintf(rest, sizeof rest, ".%03d [%u] ", millis, currentKernelThread());
    buffer_ += stampText_;
    buffer_.append(rest, static_cast<size_t>(n));
}

void QVMediaLog::onLogMessage(const std::string& line) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (file_) {
        // (A line the delegate logs from its call below comes after this one is written.)
        buffer_.clear();
        appendStamp(clock_ ? clock_() : std::chrono::system_clock::now());
        appendEscapedLine(buffer_, line);
        // Stamp, text and line feed go out in one write. Write and flush come before the delegate
        // call because a nested call clears and refills buffer_.
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
        std::fflush(file_);
    }
    if (auto delegate = delegate_.lock()) {
        delegate->onLogMessage(line);
    } else if (quorvel::engine::LibraryLogSink sink = quorvel::engine::libraryLogSink()) {
        // The library's log, at the level the line's tag names.
        using quorvel::engine::LogSeverity;
        // The tag is searched anywhere in the line and [E] is tested first, so a line holding both
        // tags counts as an error. Without either tag it is information.
        const LogSeverity severity = line.find("[E]") != std::string::npos   ? LogSeverity::Error
                                     : line.find("[W]") != std::string::npos ? LogSeverity::Warning
                                                                             : LogSeverity::Info;
        std::string_view shown(line);
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
        sink(severity, shown);
    } else {
        std::string text;
        appendEscapedLine(text, line);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}
