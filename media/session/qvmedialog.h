#pragma once
// The media log sink: every diagnostic line of the media layer (the manager's, the signalling
// client's, the media engine's) passes through onLogMessage. A line goes to the log file when one
// is open, then to the logger delegate, or when there is none to the library's log (the engine's
// library sink), or to the console (standard error) when that is not set either.
//
// In the file each line reads "yyyy-MM-dd HH:mm:ss.SSS [tid] text\n": local time, the writing
// thread's kernel thread number, the text with one final line feed taken off, CR and LF inside it
// written as "\r" and "\n" and other control characters as "\xNN" (so no line can pose as
// another), and one line feed. The console gets the same escaped text; the delegate gets the text
// as it came. The file is flushed after every line.
//
// The log file "QMediaLog-yyyy-MM-dd-HHmmss.txt" (local time of opening) is made in the given
// folder (created 0700 with its missing parents) with mode 0600, never over an existing name:
// a name already taken (a file, a link) gets "-1", "-2", … before ".txt".
//
// One recursive lock serialises the sink: file writes, the delegate's call (made with the lock
// held, on the writing thread; it may log again from there) and the opening and closing of the
// file, so no writer ever touches a closed file.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media/session/QVMediaLoggerDelegate.h"

// The most suffixes tried for a log file name taken already (in the same second).
constexpr int kMediaLogMaxNameSuffix = 1000;

class QVMediaLog {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    QVMediaLog();
    ~QVMediaLog();  // closes the file
    QVMediaLog(const QVMediaLog&) = delete;
    QVMediaLog& operator=(const QVMediaLog&) = delete;

    // On: opens a new log file in `dir` unless one is open (that one stays); off: closes it.
    // Returns whether a file is open (on) or closed (off) afterwards; an empty `dir` opens nothing.
    bool setLogToFileEnabled(bool on, const std::string& dir);
    // The sink; callable from any thread.
    void onLogMessage(const std::string& line);
    // Held weakly; a delegate that is gone sends lines to the console again.
    void setLoggerDelegate(std::weak_ptr<QVMediaLoggerDelegate> delegate);
    std::shared_ptr<QVMediaLoggerDelegate> loggerDelegate() const;

    // The open log file's path, empty when none.
    std::string logFilePath() const;

    // Replaces the wall clock that names files and stamps lines (tests).
    void setWallClockForTesting(WallClock clock);

private:
    void appendStamp(std::chrono::system_clock::time_point now);

    mutable std::recursive_mutex lock_;
    std::FILE* file_ = nullptr;
    std::string path_;
    std::weak_ptr<QVMediaLoggerDelegate> delegate_;
    WallClock clock_;
    // The formatted "yyyy-MM-dd HH:mm:ss" of the last second stamped, and the line being built.
    std::time_t stampSecond_ = -1;
    std::string stampText_;
    std::string buffer_;
};
