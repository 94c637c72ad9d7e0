#include "src/utils/qvlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>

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

// Each thread keeps one finished stream for its next line, so that a line costs neither the
// construction of a stream (locale look-ups) nor a new text buffer.
thread_local std::unique_ptr<std::ostringstream> tSpareStream;

Logstream::Logstream() : mStream(tSpareStream ? tSpareStream.release() : new std::ostringstream) {}

void Logstream::emit() {
    std::ostringstream* stream = mStream;
    mStream = nullptr;
    std::string line;
    try {
        std::string body = std::move(*stream).str();
        line.reserve(32 + body.size() + body.size() / 8);
        appendStamp(line, nowMicroseconds(), &tStampCache);
        appendEscaped(line, body.data(), body.size());
        // Hand the buffer back, empty, and restore the default formatting for the next line.
        if (!tSpareStream && body.capacity() <= kLogSpareBufferBytes) {
            body.clear();
            stream->str(std::move(body));
            stream->clear();
            stream->flags(std::ios_base::skipws | std::ios_base::dec);
            stream->precision(6);
            stream->width(0);
            stream->fill(' ');
            tSpareStream.reset(stream);
            stream = nullptr;
        }
    } catch (...) {
        delete stream;
        return;
    }
    delete stream;
    QVLog::getInstance()->addTaskToSave(std::move(line));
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
    std::call_once(once, [] { mInstance.store(new QVLog(), std::memory_order_release); });
    return mInstance.load(std::memory_order_acquire);
}

QVLog::QVLog() {
    mFileQueue = QVTaskQueue::create(1, "LogingTaskQueue");
    mCallbackQueue = QVTaskQueue::create(1, "LogCallbackQueue");
    // An exception that escapes a task of any queue becomes an error line.
    QVTaskQueue::setExceptionReporter([](const std::string& queueName, const std::string& what) {
        QVLog::getInstance()->getErrorLogStream() << "QVTaskQueue \"" << queueName << "\": task threw: " << what;
    });
}

QVLog::~QVLog() {
    mFileQueue->clearTask();
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        mPending.clear();
    }
    mFileQueue.reset();
    mCallbackQueue.reset();
    closeFile();
}

void QVLog::setLogPath(const std::string& path) {
    mFileQueue->addTask([this, path] {
        closeFile();
        openLogFile(path + "/" + LOG_FILE_LAST_NAME);
        mWrittenSize = QVPathUtil::fileSize(path + "/" + LOG_FILE_LAST_NAME);
        std::lock_guard<std::recursive_mutex> lock(mLogLock);
        mLogPath = path;
    });
}

std::string QVLog::logPath() {
    std::lock_guard<std::recursive_mutex> lock(mLogLock);
    return mLogPath;
}

void QVLog::addLogCallback(QVLogCallbackInterface* callback) {
    if (callback) mCallbacks.insert(callback);
}

void QVLog::removeLogCallback(QVLogCallbackInterface* callback) { mCallbacks.erase(callback); }

void QVLog::addTaskToSave(std::string line) {
    if (mConsoleLog.load(std::memory_order_relaxed)) {
        std::lock_guard<std::recursive_mutex> lock(mLogLock);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // Lines wait in one list; a single task on the file queue takes all that have gathered.
    // The caller pays a short lock, and wakes the file thread only when it has nothing queued.
    std::lock_guard<std::mutex> lock(mPendingLock);
    mPending.push_back(std::move(line));
    if (!mDrainQueued) {
        mDrainQueued = true;
        mFileQueue->addTask([this] { savePending(); });
    }
}

void QVLog::savePending() {
    std::vector<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        batch.swap(mPending);
        mDrainQueued = false;
    }
    saveLines(std::move(batch));
}

void QVLog::saveLog(const std::string& line) { saveLines(std::vector<std::string>{line}); }

void QVLog::saveLines(std::vector<std::string> lines) {
    if (lines.empty()) return;
    const std::string path = logPath() + "/" + LOG_FILE_LAST_NAME;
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

    mCallbackQueue->addTask([this, lines = std::move(lines)] {
        for (const std::string& line : lines) deliverToReceivers(line);
    });
}

void QVLog::deliverToReceivers(const std::string& line) {
    std::lock_guard<std::recursive_mutex> lock(mCallbacks.mutex());
    for (QVLogCallbackInterface* callback : mCallbacks.unsafe()) {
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
    closeFile();
    const std::string folder = logPath();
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
    for (const std::string& name : getLogFiles()) {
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

std::vector<std::string> QVLog::getLogFiles() {
    std::vector<std::string> names;
    std::string folder = logPath();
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
    const std::string folder = logPath();
    const std::string bundle = folder + "/" + name;
    QVFileCompressor compressor;
    compressor.createGZFile(bundle);
    for (const std::string& file : getLogFiles()) compressor.addFileToGZ(folder + "/" + file);
    compressor.closeGZFile();
    return bundle;
}

bool QVLog::flush(int64_t timeoutMs) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    // Under the hand-over lock: a task that takes earlier lines is queued before this one.
    std::unique_lock<std::mutex> pending(mPendingLock);
    mFileQueue->addTask([this, state] {
        mCallbackQueue->addTask([state] {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->cv.notify_all();
        });
    });
    pending.unlock();
    std::unique_lock<std::mutex> lock(state->mutex);
    return platform::Clock::waitForMs(state->cv, lock, timeoutMs, [&] { return state->done; });
}

}  // namespace quorvel
