#include "src/utils/qvlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>
#include <set>
#include <type_traits>

#include "platform/clock.h"
#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvfilecompressor.h"
#include "src/utils/qvpathutil.h"
#include "src/utils/qvruntimeconstants.h"

namespace quorvel {

std::atomic<QVLog*> QVLog::mInstance{nullptr};

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendEscaped(std::string& out, const char* data, size_t size) {
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (!isControl(c)) continue;
        out.append(data + start, i - start);
        start = i + 1;
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char escape[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
                out.append(escape, 4);
            }
        }
    }
    out.append(data + start, size - start);
}

// "[YYYY/MM/DD hh:mm:ss:" for one second, cached per thread: local time is converted once
// per second and thread, not once per line.
struct StampCache {
    int64_t second = INT64_MIN;
    char head[40];
    size_t headLength = 0;
};

void appendStamp(std::string& out, int64_t unixMicroseconds, StampCache* cache) {
    int64_t second = unixMicroseconds / 1000000;
    int64_t micros = unixMicroseconds % 1000000;
    if (micros < 0) {
        micros += 1000000;
        second -= 1;
    }
    StampCache local;
    StampCache& c = cache ? *cache : local;
    if (c.second != second) {
        std::time_t t = static_cast<std::time_t>(second);
        std::tm tm{};
        localtime_r(&t, &tm);
        int n = std::snprintf(c.head, sizeof c.head, "[%d/%02d/%02d %02d:%02d:%02d:", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        c.headLength = n > 0 ? std::min(static_cast<size_t>(n), sizeof c.head - 1) : 0;
        c.second = second;
    }
    out.append(c.head, c.headLength);
    int ms = static_cast<int>(micros / 1000);
    char tail[6] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), ']', ':', ' '};
    out.append(tail, sizeof tail);
}

thread_local StampCache tStampCache;

int64_t nowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool isDigits(const std::string& s, size_t pos, size_t count) {
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// The live name, or base + "_YYYY-MM-DD_hh-mm-ss.log".
bool isLogFileName(const std::string& name) {
    if (name == LOG_FILE_LAST_NAME) return true;
    const std::string prefix = std::string(LOG_FILE_BASE_NAME) + "_";
    // prefix + "dddd-dd-dd_dd-dd-dd" + ".log"
    if (name.size() != prefix.size() + 19 + 4) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - 4, 4, ".log") != 0) return false;
    const size_t p = prefix.size();
    return isDigits(name, p, 4) && name[p + 4] == '-' && isDigits(name, p + 5, 2) && name[p + 7] == '-' &&
           isDigits(name, p + 8, 2) && name[p + 10] == '_' && isDigits(name, p + 11, 2) && name[p + 13] == '-' &&
           isDigits(name, p + 14, 2) && name[p + 16] == '-' && isDigits(name, p + 17, 2);
}

std::string rotatedFileName() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s_%04d-%02d-%02d_%02d-%02d-%02d.log", LOG_FILE_BASE_NAME,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

int openForAppend(const std::string& path);

// Adds the bytes of the regular file `from` to the end of the regular file `to`.
bool appendFile(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    const int out = openForAppend(to);
    bool ok = out >= 0;
    char buffer[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += w;
        }
    }
    if (out >= 0) ::close(out);
    ::close(in);
    return ok;
}

int openForAppend(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(kPrivateFileMode));
    if (fd >= 0) fchmod(fd, static_cast<mode_t>(kPrivateFileMode));
    return fd;
}

}  // namespace

// --- Logstream ---

namespace {

// Each thread keeps one finished stream for its next line, so that a line costs neither the
// construction of a stream (locale look-ups) nor a new text buffer.
//
// A thread logs until its very end: the main thread's per-thread objects are destroyed when the
// process exits, before the application's static objects and exit handlers, which may still call
// the library. So the spare and the mark below are plain values, which nothing destroys; the
// reaper, made with the thread's first spare, frees the spare when the thread ends and marks the
// thread as ending, after which every stream is freed with its line.
thread_local std::ostringstream* tSpareStream = nullptr;
thread_local bool tThreadEnding = false;

struct SpareStreamReaper {
    bool armed = false;
    ~SpareStreamReaper() {
        tThreadEnding = true;
        delete tSpareStream;
        tSpareStream = nullptr;
    }
};
thread_local SpareStreamReaper tSpareStreamReaper;

static_assert(std::is_trivially_destructible_v<StampCache>, "the stamp cache is read by lines logged at exit");

std::ostringstream* takeSpareStream() {
    std::ostringstream* stream = tSpareStream;
    tSpareStream = nullptr;
    return stream;
}

}  // namespace

Logstream::Logstream(bool urgent) : mStream(nullptr), mUrgent(urgent) {
    std::ostringstream* spare = takeSpareStream();
    mStream = spare ? spare : new std::ostringstream;
}

void Logstream::emit() {
    std::ostringstream* stream = mStream;
    mStream = nullptr;
    std::string line;
    try {
        std::string body = std::move(*stream).str();
        line.reserve(32 + body.size() + body.size() / 8);
        appendStamp(line, nowMicroseconds(), &tStampCache);
        appendEscaped(line, body.data(), body.size());
        // Hand the buffer back, empty, and restore the default formatting for the next line
        // (not on a thread that is ending: nothing would free it).
        if (!tSpareStream && !tThreadEnding && body.capacity() <= kLogSpareBufferBytes) {
            body.clear();
            stream->str(std::move(body));
            stream->clear();
            stream->flags(std::ios_base::skipws | std::ios_base::dec);
            stream->precision(6);
            stream->width(0);
            stream->fill(' ');
            // The reaper is made with the thread's first spare, so the spare is freed at its end.
            tSpareStreamReaper.armed = true;
            tSpareStream = stream;
            stream = nullptr;
        }
    } catch (...) {
        delete stream;
        return;
    }
    delete stream;
    QVLog::getInstance()->addTaskToSave(std::move(line), mUrgent);
}

std::string Logstream::formatStamp(int64_t unixMicroseconds) {
    std::string out;
    appendStamp(out, unixMicroseconds, nullptr);
    return out;
}

std::string Logstream::escapeControl(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text.data(), text.size());
    return out;
}

// --- QVLog ---

QVLog* QVLog::createInstance() {
    static std::once_flag once;
    std::call_once(once, [] {
        mInstance.store(new QVLog(), std::memory_order_release);
        // Lines still waiting when the process ends normally are written.
        std::atexit(&QVLog::flushAtExit);
    });
    return mInstance.load(std::memory_order_acquire);
}

void QVLog::flushAtExit() {
    if (QVLog* log = mInstance.load(std::memory_order_acquire)) log->shutdown();
}

QVLog::QVLog() {
    mFileQueue = QVTaskQueue::create(1, "LogingTaskQueue");
    mCallbackQueue = QVTaskQueue::create(1, "LogCallbackQueue");
    // An exception that escapes a task of any queue becomes an error line.
    QVTaskQueue::setExceptionReporter([](const std::string& queueName, const std::string& what) {
        QVLog::getInstance()->getErrorLogStream() << "QVTaskQueue \"" << queueName << "\": task threw: " << what;
    });
    // The file queue's one thread runs the file loop for the life of the log.
    mFileQueue->addTask([this] { fileLoop(); });
}

QVLog::~QVLog() {
    {
        // Waiting writes are dropped; the loop leaves at its next look.
        std::lock_guard<std::mutex> lock(mPendingLock);
        mPending.clear();
        mFileTasks.clear();
        mStopping = true;
    }
    wakeFileThread();
    mFileQueue.reset();
    mCallbackQueue.reset();
    closeFile();
}

void QVLog::shutdown() {
    std::unique_lock<std::mutex> lock(mPendingLock);
    if (mStopped) return;
    mStopping = true;
    lock.unlock();
    wakeFileThread();
    lock.lock();
    // Real time: at exit the clock's scale may be anything a test left behind.
    mStoppedSignal.wait_for(lock, std::chrono::milliseconds(kLogExitDrainMs), [this] { return mStopped; });
}

void QVLog::fileLoop() {
    // A batch thread: when a caller's line wakes it, it waits for a free core or the end of the
    // caller's time slice instead of taking the caller's core at once. (Best effort: without it
    // the lines are written all the same.)
    sched_param batch{};
    ::sched_setscheduler(0, SCHED_BATCH, &batch);
    std::vector<std::string> lines;
    std::vector<FileTask> tasks;
    // How long lines are gathered before they are written: the whole flush interval for the first
    // line after a quiet spell, the busy one for lines that came while a batch was being written
    // (they have waited for that batch already).
    int gatherMs = kLogFlushIntervalMs;
    // Looks left before the thread sleeps until woken.
    int looksLeft = 0;
    std::unique_lock<std::mutex> lock(mPendingLock);
    for (;;) {
        if (mPending.empty() && mFileTasks.empty()) {
            if (mStopping) break;
            if (looksLeft > 0) {
                // Shortly after a write: look again after the flush interval, so that the callers
                // of a busy spell hand their lines over without waking this thread.
                --looksLeft;
                mFileThreadState = FileThreadState::Looking;
                mWake.wait_for(lock, std::chrono::milliseconds(kLogFlushIntervalMs),
                               [this] { return mStopping || mFlushNow || !mFileTasks.empty(); });
                if (mPending.empty() && mFileTasks.empty()) {
                    // A look that found nothing ends the spell: the thread sleeps until woken
                    // rather than looking on a tick while nothing comes.
                    mFlushNow = false;
                    looksLeft = 0;
                    continue;
                }
                // The lines found have waited up to one look already.
                gatherMs = 0;
            } else {
                // Quiet for a while: sleep until a caller hands over a line or a task (the first
                // line after a quiet spell wakes this thread), however long that takes.
                mFileThreadState = FileThreadState::Idle;
                mIdleSignal.notify_all();
                // The sleep is a wait on a word of its own rather than on the condition variable:
                // the caller that wakes it pays one system call, not the condition variable's
                // hand-over with this thread (measured at tens of microseconds on a busy machine).
                while (!mStopping && mPending.empty() && mFileTasks.empty()) {
                    mSleepWord.store(0, std::memory_order_relaxed);
                    lock.unlock();
                    mSleepWord.wait(0, std::memory_order_acquire);
                    lock.lock();
                }
                gatherMs = kLogFlushIntervalMs;
            }
        }
        // Lines are waiting: the ones that follow them within the gathering time go into the same
        // write. A file task, an error line, a full list or a stop ends the gathering at once.
        if (gatherMs > 0 && !mFlushNow && !mStopping && mFileTasks.empty() &&
            mPending.size() < kLogWakeHighWaterLines) {
            mFileThreadState = FileThreadState::Gathering;
            mWake.wait_for(lock, std::chrono::milliseconds(gatherMs), [this] { return mFlushNow || mStopping; });
        }
        mFileThreadState = FileThreadState::Busy;
        mFlushNow = false;
        // The emptied list of the last round goes back to the callers, so appends rarely allocate.
        lines.swap(mPending);
        tasks.swap(mFileTasks);
        lock.unlock();
        processBatch(lines, tasks);
        lines.clear();
        tasks.clear();
        if (lines.capacity() > 4 * kLogWakeHighWaterLines) std::vector<std::string>().swap(lines);
        gatherMs = kLogBusyFlushIntervalMs;
        looksLeft = kLogLookAfterWriteMs / kLogFlushIntervalMs;
        lock.lock();
    }
    mStopped = true;
    mStoppedSignal.notify_all();
}

void QVLog::processBatch(std::vector<std::string>& lines, std::vector<FileTask>& tasks) {
    auto saveRange = [&](size_t from, size_t to) {
        if (from >= to) return;
        std::vector<std::string> part(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(from)),
                                      std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(to)));
        saveLines(std::move(part));
    };
    // Like a task queue: whatever escapes is reported, and the loop goes on.
    auto guarded = [](const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            QVTaskQueue::reportException("LogingTaskQueue", e.what());
        } catch (...) {
            QVTaskQueue::reportException("LogingTaskQueue", "unknown exception");
        }
    };
    size_t done = 0;
    for (FileTask& task : tasks) {
        const size_t upTo = std::min(task.afterLines, lines.size());
        guarded([&] { saveRange(done, upTo); });
        done = std::max(done, upTo);
        guarded(task.task);
    }
    guarded([&] { saveRange(done, lines.size()); });
}

bool QVLog::queueFileTaskLocked(std::function<void()> task) {
    if (mStopped) {
        // No file thread any more: the caller does the work, under the hand-over lock that
        // serialises every writer after shutdown. File tasks never log.
        task();
        return false;
    }
    mFileTasks.push_back(FileTask{mPending.size(), std::move(task)});
    return wakeFileThreadLocked(true);
}

bool QVLog::wakeFileThreadLocked(bool now) {
    switch (mFileThreadState) {
        case FileThreadState::Idle:
            // Woken once: it gathers next, and callers leave it alone until then.
            mFileThreadState = FileThreadState::Busy;
            mFlushNow = mFlushNow || now;
            return true;
        case FileThreadState::Gathering:
        case FileThreadState::Looking:
            // It comes by on its own within the flush interval; only what must not wait wakes it.
            if (now && !mFlushNow) {
                mFlushNow = true;
                return true;
            }
            return false;
        case FileThreadState::Busy:
            // It looks at the lists again when its batch is written.
            mFlushNow = mFlushNow || now;
            return false;
    }
    return false;
}

void QVLog::wakeFileThread() {
    // Whichever wait the file thread is in: its sleep until woken, or a look or a gathering.
    mSleepWord.store(1, std::memory_order_release);
    mSleepWord.notify_one();
    mWake.notify_one();
}

bool QVLog::fileThreadSleeping() {
    std::lock_guard<std::mutex> lock(mPendingLock);
    return mFileThreadState == FileThreadState::Idle && mPending.empty() && mFileTasks.empty();
}

bool QVLog::waitForFileThreadSleeping(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mPendingLock);
    return mIdleSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return mFileThreadState == FileThreadState::Idle && mPending.empty() && mFileTasks.empty();
    });
}

void QVLog::setLogPath(const std::string& path) {
    bool wake;
    {
        std::lock_guard<std::mutex> pending(mPendingLock);
        {
            std::lock_guard<std::recursive_mutex> lock(mLogLock);
            mLogPath = path;
        }
        // Behind every line handed over so far and ahead of every later one.
        wake = queueFileTaskLocked([this, path] { applyLogPath(path); });
    }
    if (wake) wakeFileThread();
}

void QVLog::applyLogPath(const std::string& path) {
    closeFile();
    mFileFolder = path;
    if (path.empty()) return;
    openLogFile(path + "/" + LOG_FILE_LAST_NAME);
    mWrittenSize = QVPathUtil::fileSize(path + "/" + LOG_FILE_LAST_NAME);
    if (!mLinesBeforeFolder.empty()) {
        // The lines of the time before any folder: written now, already delivered to receivers.
        std::vector<std::string> early;
        early.swap(mLinesBeforeFolder);
        writeLines(early);
    }
}

std::string QVLog::logPath() {
    std::lock_guard<std::recursive_mutex> lock(mLogLock);
    return mLogPath;
}

void QVLog::addLogCallback(QVLogCallbackInterface* callback) {
    if (callback) mCallbacks.insert(callback);
}

void QVLog::removeLogCallback(QVLogCallbackInterface* callback) { mCallbacks.erase(callback); }

void QVLog::addTaskToSave(std::string line, bool urgent) {
    if (mConsoleLog.load(std::memory_order_relaxed)) {
        std::lock_guard<std::recursive_mutex> lock(mLogLock);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        if (mStopped) {
            std::vector<std::string> one;
            one.push_back(std::move(line));
            saveLines(std::move(one));
            return;
        }
        mPending.push_back(std::move(line));
        // The first line after a quiet spell wakes the sleeping file thread; later ones join it
        // while it gathers, and end the gathering only when waiting longer would hurt.
        wake = wakeFileThreadLocked(urgent || mPending.size() >= kLogWakeHighWaterLines);
    }
    // Woken after the lock is let go: the thread that wakes finds it free instead of blocking on
    // it at once and making this caller wake it a second time on the way out.
    if (wake) wakeFileThread();
}

void QVLog::saveLog(const std::string& line) { saveLines(std::vector<std::string>{line}); }

void QVLog::saveLines(std::vector<std::string> lines) {
    if (lines.empty()) return;
    if (mFileFolder.empty()) {
        // No folder yet: nothing is written anywhere (least of all into the current folder).
        for (const std::string& line : lines) mLinesBeforeFolder.push_back(line);
        if (mLinesBeforeFolder.size() > kLogLinesBeforeFolderMax) {
            mLinesBeforeFolder.erase(mLinesBeforeFolder.begin(),
                                     mLinesBeforeFolder.end() - static_cast<std::ptrdiff_t>(kLogLinesBeforeFolderMax));
        }
    } else {
        writeLines(lines);
    }
    mCallbackQueue->addTask([this, lines = std::move(lines)] {
        for (const std::string& line : lines) deliverToReceivers(line);
    });
}

void QVLog::writeLines(const std::vector<std::string>& lines) {
    const std::string path = mFileFolder + "/" + LOG_FILE_LAST_NAME;
    if (!QVPathUtil::isFileExist(path)) {
        closeFile();
        mWrittenSize = 0;
        openLogFile(path);
    } else if (!mFileOpened) {
        // First line of the process into a file left by an earlier run.
        openLogFile(path);
        mWrittenSize = QVPathUtil::fileSize(path);
    }
    mWriteBuffer.clear();
    for (const std::string& line : lines) {
        mWriteBuffer.append(line);
        mWriteBuffer.push_back('\n');
        mWrittenSize += static_cast<int64_t>(line.size());
        if (mWrittenSize > kLogRotateThresholdBytes) {
            writeToFile(mWriteBuffer);
            mWriteBuffer.clear();
            switchLogFile();
        } else if (mWriteBuffer.size() >= kLogWriteChunkBytes) {
            writeToFile(mWriteBuffer);
            mWriteBuffer.clear();
        }
    }
    writeToFile(mWriteBuffer);
    if (mWriteBuffer.capacity() > 4 * kLogWriteChunkBytes) std::string().swap(mWriteBuffer);
}

void QVLog::deliverToReceivers(const std::string& line) {
    // The receiver lock is held for the whole line, so a receiver removed from another thread
    // gets nothing once removeLogCallback has returned. The walk goes over a copy: a receiver may
    // remove itself or another one from inside its call (the lock is recursive), and a receiver
    // removed since the copy was taken is skipped.
    std::lock_guard<std::recursive_mutex> lock(mCallbacks.mutex());
    if (mCallbacks.unsafe().empty()) return;
    const std::set<QVLogCallbackInterface*> receivers = mCallbacks.unsafe();
    for (QVLogCallbackInterface* callback : receivers) {
        if (receivers.size() > 1 && mCallbacks.unsafe().count(callback) == 0) continue;
        // A failing receiver must not keep the others from their line; its failure is not
        // logged, which would feed it the next line to fail on.
        try {
            callback->onLogLine(line);
        } catch (...) {
        }
    }
}

void QVLog::writeToFile(const std::string& bytes) {
    if (mFd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(mFd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void QVLog::openLogFile(const std::string& path) {
    closeFile();
    mFd = openForAppend(path);
    mFileOpened = true;
}

void QVLog::closeFile() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

void QVLog::switchLogFile() {
    const std::string folder = mFileFolder;
    if (folder.empty()) return;
    closeFile();
    const std::string live = folder + "/" + LOG_FILE_LAST_NAME;
    const std::string target = folder + "/" + rotatedFileName();
    if (QVPathUtil::isFileExist(target)) {
        // A second rotation within the same second: renaming would replace the first one's
        // file, so the lines are added to it instead.
        if (appendFile(live, target)) ::unlink(live.c_str());
    } else {
        QVPathUtil::renameFile(live, target);
    }

    std::vector<std::string> rotated;
    for (const std::string& name : listLogFiles(folder)) {
        if (name != LOG_FILE_LAST_NAME) rotated.push_back(name);
    }
    if (rotated.size() > static_cast<size_t>(kLogKeptRotatedFiles)) {
        // The date in the name orders them oldest first.
        std::sort(rotated.begin(), rotated.end());
        for (size_t i = 0; i + kLogKeptRotatedFiles < rotated.size(); ++i) QVPathUtil::removeFile(folder + "/" + rotated[i]);
    }

    mWrittenSize = 0;
    openLogFile(folder + "/" + LOG_FILE_LAST_NAME);
}

std::vector<std::string> QVLog::getLogFiles() { return listLogFiles(logPath()); }

std::vector<std::string> QVLog::listLogFiles(std::string folder) {
    std::vector<std::string> names;
    if (folder.empty()) return names;
    if (folder.back() != '/') folder += "/";

    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (!isLogFileName(name)) continue;
        // Only regular files: a folder or a link that merely bears a log file's name is never
        // rotated away or bundled.
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(std::move(name));
    }
    closedir(dir);

    // Equal times keep the name order.
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) paths.push_back(folder + name);
    std::stable_sort(paths.begin(), paths.end(), less_fileCreateTime);
    for (size_t i = 0; i < paths.size(); ++i) names[i] = paths[i].substr(folder.size());
    return names;
}

bool QVLog::less_fileCreateTime(const std::string& a, const std::string& b) {
    const bool aLive = QVPathUtil::lastPathComponent(a) == LOG_FILE_LAST_NAME;
    const bool bLive = QVPathUtil::lastPathComponent(b) == LOG_FILE_LAST_NAME;
    if (aLive || bLive) return !aLive && bLive;
    struct stat sa, sb;
    int64_t ta = stat(a.c_str(), &sa) == 0 ? static_cast<int64_t>(sa.st_ctim.tv_sec) : 0;
    int64_t tb = stat(b.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_ctim.tv_sec) : 0;
    return ta < tb;
}

std::string QVLog::compress2GZfile(const std::string& name) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::string path;
    };
    auto state = std::make_shared<State>();
    bool wake;
    {
        std::lock_guard<std::mutex> pending(mPendingLock);
        // On the file thread, behind every line handed over so far: the bundle holds them, and no
        // rotation runs while it is built.
        wake = queueFileTaskLocked([this, state, name] {
            std::string path = buildBundle(name);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->path = std::move(path);
            state->done = true;
            state->cv.notify_all();
        });
    }
    if (wake) wakeFileThread();
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!platform::Clock::waitForMs(state->cv, lock, kLogFlushTimeoutMs, [&] { return state->done; })) return {};
    return state->path;
}

std::string QVLog::buildBundle(const std::string& name) {
    const std::string folder = mFileFolder;
    if (folder.empty()) return {};
    const std::string bundle = folder + "/" + name;
    QVFileCompressor compressor;
    if (!compressor.createGZFile(bundle)) return {};
    bool whole = true;
    for (const std::string& file : listLogFiles(folder)) whole = compressor.addFileToGZ(folder + "/" + file) && whole;
    // Buffered bytes reach the disk only when the bundle is closed: its result counts too.
    whole = compressor.closeGZFile() == 0 && whole;
    if (!whole) {
        ::unlink(bundle.c_str());
        return {};
    }
    return bundle;
}

bool QVLog::flush(int64_t timeoutMs) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    bool wake;
    {
        // Behind every line handed over so far; the receivers' queue is passed in the same order.
        std::lock_guard<std::mutex> pending(mPendingLock);
        wake = queueFileTaskLocked([this, state] {
            mCallbackQueue->addTask([state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
                state->cv.notify_all();
            });
        });
    }
    if (wake) wakeFileThread();
    std::unique_lock<std::mutex> lock(state->mutex);
    return platform::Clock::waitForMs(state->cv, lock, timeoutMs, [&] { return state->done; });
}

}  // namespace quorvel
