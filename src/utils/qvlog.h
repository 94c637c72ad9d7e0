#pragma once
// The process-wide log.
//
// A line is written by taking a temporary Logstream from the log, inserting values into it and
// letting it go:
//
//     QVLog::getInstance()->getDebugLogStream() << "connect to " << host << ":" << port;
//
// When the stream ends, the line is stamped with the local time and handed over: echoed on the
// console (when switched on), appended to "quorvel.log" in the log folder (rotated at 2 MiB, at
// most three rotated files kept) and passed to every registered receiver. File writes and
// receivers run on the log's own one-thread queues, so a caller never waits for the disk.
//
// Handing a line over costs the caller a short lock and an append to a list. After a write the
// file thread looks for new lines on its own kLogFlushIntervalMs later, and again after each look
// that found some, so the lines of a busy spell cost their callers no wake-up; a look that finds
// none puts it to sleep until woken, and the first line of the next spell wakes it (once per
// spell, not per line, and after the lock is let go). It
// writes what has gathered in one go. Callers wake it early only for an error line, when
// kLogWakeHighWaterLines lines are waiting, on flush(), on a change of folder, for the bundle and
// at exit. Lines still waiting
// when the process ends normally (exit, or a return from main) are written before it ends.
// Control characters inside a line are escaped ("\n", "\r", "\t", "\x1b", ...), so text taken
// from peers cannot forge lines.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "src/runtime/qvstlbase.h"
#include "src/utils/qvruntimeconstants.h"

namespace quorvel {

class QVTaskQueue;

// Base of every log file name, and the name of the live log file.
inline constexpr char LOG_FILE_BASE_NAME[] = "quorvel";
inline constexpr char LOG_FILE_LAST_NAME[] = "quorvel.log";

// Receives every finished line (time stamp included, no line break) on the log's
// "LogCallbackQueue" thread.
class QVLogCallbackInterface {
public:
    virtual ~QVLogCallbackInterface() = default;
    virtual void onLogLine(const std::string& line) = 0;
};

// One line under construction. A null stream swallows everything without allocating.
class Logstream {
public:
    // A live stream; an urgent one (an error line) wakes the log's file thread when it ends.
    explicit Logstream(bool urgent = false);
    // A null stream.
    explicit Logstream(std::nullptr_t) noexcept : mStream(nullptr) {}
    // Takes the other's line; the other becomes null, so exactly one object emits it.
    Logstream(Logstream& other) noexcept : mStream(other.mStream), mUrgent(other.mUrgent) { other.mStream = nullptr; }
    Logstream(Logstream&& other) noexcept : mStream(other.mStream), mUrgent(other.mUrgent) { other.mStream = nullptr; }
    Logstream& operator=(const Logstream&) = delete;
    Logstream& operator=(Logstream&&) = delete;
    ~Logstream() {
        if (mStream) emit();
    }

    template <class T>
    Logstream& operator<<(const T& value) {
        if (mStream) *mStream << value;
        return *this;
    }
    Logstream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        if (mStream) *mStream << manipulator;
        return *this;
    }
    Logstream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        if (mStream) *mStream << manipulator;
        return *this;
    }

    bool isNull() const { return mStream == nullptr; }

    // "[%d/%02d/%02d %02d:%02d:%02d:%03d]: " for a point in time, in local time.
    static std::string formatStamp(int64_t unixMicroseconds);
    // `text` with every control character escaped ("\n", "\r", "\t", else "\xHH").
    static std::string escapeControl(const std::string& text);

private:
    void emit();

    std::ostringstream* mStream;
    bool mUrgent = false;
};

class QVLog {
public:
    enum QVLogLevel : int32_t {
        QVLogLevelDebug = 0,
        QVLogLevelWarning = 1,
        QVLogLevelError = 2,
    };

    // The log, created on first use (once, also when several threads ask at the same time).
    static QVLog* getInstance() {
        QVLog* log = mInstance.load(std::memory_order_acquire);
        return log ? log : createInstance();
    }

    // A live stream at every level.
    Logstream getLogStream() { return Logstream(); }
    Logstream getErrorLogStream() { return Logstream(true); }
    // Live when the level is warning or below, else null.
    Logstream getWarningLogStream() {
        return mLogLevel.load(std::memory_order_relaxed) <= QVLogLevelWarning ? Logstream() : Logstream(nullptr);
    }
    // Live when the level is debug, else null.
    Logstream getDebugLogStream() {
        return mLogLevel.load(std::memory_order_relaxed) <= QVLogLevelDebug ? Logstream() : Logstream(nullptr);
    }

    void setLogLevel(QVLogLevel level) { mLogLevel.store(level, std::memory_order_relaxed); }
    QVLogLevel getLogLevel() const { return static_cast<QVLogLevel>(mLogLevel.load(std::memory_order_relaxed)); }

    // Echo of every line on standard output; off at start.
    void setEnableConsoleLog(bool enable) { mConsoleLog.store(enable, std::memory_order_relaxed); }
    bool isConsoleLogEnabled() const { return mConsoleLog.load(std::memory_order_relaxed); }

    // Changes the log folder (which must exist) and returns without waiting for the disk: lines
    // handed over before the call go to the old folder, every line handed over after it returns
    // goes to the new one. Until a folder is set no file is written: the lines (the latest
    // kLogLinesBeforeFolderMax) wait in memory and go into the first folder set; the console and
    // the receivers get them at once.
    void setLogPath(const std::string& path);
    // The current log folder (empty until one is set).
    std::string logPath();

    // A receiver added twice is held once. After removeLogCallback returns, the receiver gets
    // no further line.
    void addLogCallback(QVLogCallbackInterface* callback);
    void removeLogCallback(QVLogCallbackInterface* callback);

    // Takes a finished line: console echo on the calling thread; file and receivers on the
    // log's queues, in hand-over order. An urgent line wakes the file thread at once.
    void addTaskToSave(std::string line, bool urgent = false);
    // Writes one line to the live file (rotating when due) and queues it for the receivers
    // (file queue only).
    void saveLog(const std::string& line);
    // Opens `path` for appending as the log file (file queue only).
    void openLogFile(const std::string& path);
    // Rotates the live file (file queue only).
    void switchLogFile();

    // Names (without folder) of the log files in the log folder: regular files named
    // "quorvel.log" or "quorvel_YYYY-MM-DD_hh-mm-ss.log" only, the live file last.
    std::vector<std::string> getLogFiles();
    // The live file after every other; otherwise the earlier status-change time first.
    static bool less_fileCreateTime(const std::string& a, const std::string& b);
    // Writes every line handed over before the call, then packs the log files into
    // folder + "/" + name (gzip) on the log's file thread, and returns that path; an empty text
    // when the bundle could not be written whole (no half bundle is left behind) or the file
    // thread did not get to it within kLogFlushTimeoutMs. Not for the log's own threads.
    std::string compress2GZfile(const std::string& name);

    // Waits (nominal milliseconds) until every line handed over before the call has been
    // written and delivered to the receivers; false on time-out. Not for the log's own threads.
    bool flush(int64_t timeoutMs = kLogFlushTimeoutMs);

    // Whether the file thread sleeps until woken (tests).
    bool fileThreadSleeping();
    // Waits (real milliseconds) until the file thread sleeps until woken (tests).
    bool waitForFileThreadSleeping(int64_t timeoutMs);

    // Writes every waiting line and stops the file thread; later lines are written on the
    // caller's thread. Runs by itself when the process ends normally.
    void shutdown();

    static std::atomic<QVLog*> mInstance;

    ~QVLog();
    QVLog(const QVLog&) = delete;
    QVLog& operator=(const QVLog&) = delete;

private:
    QVLog();
    static QVLog* createInstance();

    // Work for the file thread that must run after the first `afterLines` waiting lines.
    struct FileTask {
        size_t afterLines;
        std::function<void()> task;
    };

    void closeFile();
    // The file thread's loop: sleeps until a line or a task arrives, then writes what has
    // gathered within kLogFlushIntervalMs.
    void fileLoop();
    void processBatch(std::vector<std::string>& lines, std::vector<FileTask>& tasks);
    // Queues `task` for the file thread behind every line handed over so far; true when the
    // caller is to wake it (wakeFileThread() once the lock is let go). After shutdown it runs at
    // once on the caller's thread. Needs mPendingLock held.
    bool queueFileTaskLocked(std::function<void()> task);
    // Marks the file thread woken for a line just handed over, at once (`now`) or after its
    // gathering time; true when the caller is to call wakeFileThread() once the lock is let go.
    // Needs mPendingLock held.
    bool wakeFileThreadLocked(bool now);
    // Wakes the file thread from whatever wait it is in (called without mPendingLock held).
    void wakeFileThread();
    void applyLogPath(const std::string& path);
    // getLogFiles for one folder.
    static std::vector<std::string> listLogFiles(std::string folder);
    void saveLines(std::vector<std::string> lines);
    // Appends lines to the live file in the current folder, rotating when due (file thread only).
    void writeLines(const std::vector<std::string>& lines);
    void writeToFile(const std::string& bytes);
    void deliverToReceivers(const std::string& line);
    std::string buildBundle(const std::string& name);
    static void flushAtExit();

    int mFd = -1;                // the live file, touched on the file thread only
    bool mFileOpened = false;    // an open was tried since start (file thread only)
    int64_t mWrittenSize = 0;    // file thread only
    std::string mWriteBuffer;    // file thread only
    std::string mFileFolder;     // the folder written to, none at start (file thread only)
    std::vector<std::string> mLinesBeforeFolder;  // file thread only
    std::mutex mPendingLock;     // guards the hand-over below
    std::condition_variable mWake;  // wakes the file thread from a look or a gathering
    // Wakes it from its sleep until woken: 0 while it sleeps, 1 once a caller woke it.
    std::atomic<uint32_t> mSleepWord{0};
    std::vector<std::string> mPending;
    std::vector<FileTask> mFileTasks;
    // What the file thread does: sleeps until work comes (Idle), waits a moment for more lines
    // (Gathering) or writes (Busy). Callers wake it from Idle, and from Gathering only for work
    // that must not wait (mFlushNow).
    // Looking: between its own looks after a write; callers need not wake it for a line.
    enum class FileThreadState { Busy, Idle, Gathering, Looking };
    FileThreadState mFileThreadState = FileThreadState::Busy;
    std::condition_variable mIdleSignal;  // the file thread went to sleep until woken
    bool mFlushNow = false;
    bool mStopping = false;           // shutdown asked: drain and leave
    bool mStopped = false;            // the file thread has left; lines are written by callers
    std::condition_variable mStoppedSignal;
    std::recursive_mutex mLogLock;
    std::string mLogPath;        // under mLogLock
    std::shared_ptr<QVTaskQueue> mFileQueue;
    std::shared_ptr<QVTaskQueue> mCallbackQueue;
    std::atomic<bool> mConsoleLog{false};
    std::atomic<int32_t> mLogLevel{QVLogLevelDebug};
    QVSet<QVLogCallbackInterface*> mCallbacks;
};

}  // namespace quorvel
