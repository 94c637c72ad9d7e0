/*
 * Runs HTTP transfers for the whole process on one detached thread that drives a libcurl multi
 * handle. A request method builds a task, sets up its easy handle and queues it; the transport
 * thread adds it to the multi handle, libcurl calls back into the task for bytes and progress, and
 * the finish step turns the outcome into a status, an optional text or file, and an optional
 * error. Completions and progress functions run on that thread, so one that blocks holds up every
 * other transfer. Other threads reach it through the locked queues, a task's cancel flag and a
 * wakeup of the multi handle.
 */
#include "src/http/qvhttptransport.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvruntimeconstants.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace quorvel {

using platform::Clock;

namespace {

bool equalsIgnoreCase(const std::string& a, const char* b) {
    // Lengths are compared first, so the loop can index both strings with the same i. The casts to
    // unsigned char matter: tolower is undefined for negative values, which a plain char above
    // 0x7F may give.
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

bool startsWithIgnoreCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && equalsIgnoreCase(text.substr(0, n), prefix);
}

bool hasLineBreakOrNul(const std::string& s) {
    // The length 3 is needed: built from the literal alone, the set would end at its NUL and a NUL
    // in the text would go unnoticed.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length and the top bits of the code point. A stray
        // continuation byte (0x80 to 0xBF) fits none of the patterns and is rejected.
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before its missing bytes are read.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82
            // to 0x20AC, the euro sign.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms: C0 80 decodes to 0 in two bytes, but a two-byte sequence must reach at
        // least 0x80.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Creates `path` and its missing parents (new folders 0700); true when it is a folder afterwards.
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    // An existing path settles the answer at once: true for a folder, false for anything else of
    // that name.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    // Parents come first, by recursion: for "/a/b/c" with only "/a" present, "/a/b" is made and
    // then "/a/b/c". The test slash > 0 stops the recursion before the root.
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Someone else may have created the folder between the stat and the mkdir; that counts as
    // success as long as it really is a folder.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? std::string(tmp) : std::string("/tmp");
}

std::string extensionOf(const std::string& path) {
    // The dot is looked for only after the last slash, so "/a.b/photo" has no extension. A name
    // that starts with its only dot, such as ".png", has none either, and "x.tar.gz" gives "gz".
    const size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = last.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

}  // namespace

// One transfer: its libcurl handle and everything the handle points at.
class QVHTTPTask {
public:
    // Data and Upload collect their answer in memory and end through completion; Download writes
    // to a temporary file and ends through downloadCompletion.
    enum class Kind { Data, Upload, Download };

    explicit QVHTTPTask(Kind k) : kind(k) {}
    ~QVHTTPTask() {
        // The easy handle goes first, because it still refers to the header list and to buffers
        // inside this object. By then it must be out of the multi handle; runRound() removes it
        // before finishing the task.
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
        if (fileFd >= 0) ::close(fileFd);
        closeTemp();
        // A path still set here names a temporary file that nobody has taken or removed.
        if (!tempPath.empty()) ::unlink(tempPath.c_str());
    }

    void closeTemp() {
        // Resets the descriptor to -1, so calling it again, as the destructor does after the
        // finish step, closes nothing twice.
        if (tempFd >= 0) ::close(tempFd);
        tempFd = -1;
    }

    // Reports the observed counter when it changed. Runs on the transport thread.
    void report(int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow) {
        // Held during the call of progress, so once invalid() has returned on another thread, no
        // progress call is running and none will follow. Callers can then let go of whatever the
        // function refers to.
        std::lock_guard<std::recursive_mutex> guard(progressMutex);
        if (!progressOn || !progress) return;
        int64_t total = 0;
        int64_t done = 0;
        if (counter == QVHTTPProgressCounter::BytesSent) {
            if (ulNow == lastReported) return;
            lastReported = ulNow;
            // The total is never reported smaller than the amount done, even when libcurl does not
            // know the length and gives 0: with dlTotal 0 and dlNow 500 the receiving branch
            // reports 500 of 500.
            total = std::max(ulTotal, ulNow);
            done = ulTotal == 0 ? 0 : ulNow;
        } else if (counter == QVHTTPProgressCounter::BytesReceived) {
            if (dlNow == lastReported) return;
            lastReported = dlNow;
            total = std::max(dlTotal, dlNow);
            done = dlNow;
        } else {
            return;
        }
        // A progress function never stops the transfer.
        try {
            progress(total, done);
        } catch (const std::exception& e) {
            QVLog::getInstance()->getErrorLogStream() << "HttpTransport: progress function threw: " << e.what();
        } catch (...) {
            QVLog::getInstance()->getErrorLogStream() << "HttpTransport: progress function threw";
        }
    }

    const Kind kind;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // for waking the transport thread
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string url;
    std::string method;
    std::string body;
    std::string caPath;
    bool https = false;
    std::optional<QVHTTPError> preFailure;  // the transfer ends with this before anything is sent

    // Silence watchdog.
    Clock::duration silenceLimit{};
    // The limit in milliseconds, for libcurl's connect time-out and for the error text.
    int64_t silenceLimitMs = 0;
    // Set when the task is queued, later moved forward by onTransferInfo() whenever a byte counter
    // changes.
    Clock::time_point lastActivity{};
    int64_t lastDl = 0;
    int64_t lastUl = 0;
    // Atomic because cancel() sets it from any thread while the transport thread reads it.
    std::atomic<bool> cancelled{false};
    bool timedOut = false;

    // Answer text (data and upload).
    std::string response;
    // Set by the write callbacks before they refuse data. libcurl reports just a write error for
    // that, so describeFailure() needs this flag and tempFailed to tell the causes apart.
    bool tooLarge = false;

    // Upload: head, file bytes [0, fileSize), tail.
    int fileFd = -1;
    std::string head;
    std::string tail;
    // Taken once, when the file is opened; the announced body length depends on it, so a file that
    // shrinks afterwards fails the upload.
    int64_t fileSize = 0;
    int64_t total = 0;
    int64_t position = 0;
    bool fileFailed = false;

    // Download.
    std::string tempFolder;
    // Non-empty exactly while this task is responsible for deleting the file.
    std::string tempPath;
    int tempFd = -1;
    bool tempFailed = false;
    int64_t maxBytes = kHttpMaxDownloadBytes;
    int64_t written = 0;

    // Progress observation.
    std::recursive_mutex progressMutex;
    // Guarded by progressMutex, as are counter and progressOn. The mutex is recursive because
    // report() holds it while calling this function, which may itself reach invalid() through a
    // cancel on the same thread.
    QVHTTPProgressHandler progress;
    QVHTTPProgressCounter counter = QVHTTPProgressCounter::None;
    bool progressOn = false;
    // Starts at 0, so a transfer that has moved nothing yet reports nothing.
    int64_t lastReported = 0;

    QVHTTPCompletionHandler completion;
    QVHTTPDownloadCompletionHandler downloadCompletion;
};

namespace {

int onTransferInfo(void* data, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* task = static_cast<QVHTTPTask*>(data);
    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK;
    // describeFailure() then reads the task's flags to find out why.
    if (task->cancelled.load()) return 1;
    const auto now = Clock::now();
    // Movement in either direction restarts the silence period, so a slow transfer may run far
    // longer than the limit as long as bytes keep coming.
    if (dlNow != task->lastDl || ulNow != task->lastUl) {
        task->lastDl = dlNow;
        task->lastUl = ulNow;
        task->lastActivity = now;
    } else if (now - task->lastActivity >= task->silenceLimit) {
        task->timedOut = true;
        return 1;
    }
    task->report(dlTotal, dlNow, ulTotal, ulNow);
    // Looked at again because the progress function just called may have cancelled the transfer.
    return task->cancelled.load() ? 1 : 0;
}

size_t onAnswerBytes(char* ptr, size_t size, size_t count, void* data) {
    auto* task = static_cast<QVHTTPTask*>(data);
    const size_t n = size * count;
    // An answer of exactly kHttpMaxResponseBytes is still accepted. Returning 0 for a non-empty
    // chunk makes libcurl fail the transfer with CURLE_WRITE_ERROR.
    if (static_cast<int64_t>(task->response.size() + n) > kHttpMaxResponseBytes) {
        task->tooLarge = true;
        return 0;
    }
    task->response.append(ptr, n);
    return n;
}

size_t onDownloadBytes(char* ptr, size_t size, size_t count, void* data) {
    auto* task = static_cast<QVHTTPTask*>(data);
    const size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &code);
    // Returning n tells libcurl the bytes were consumed, so a 404 with a body ends as a normal
    // answer with status 404 and no file, not as a write error.
    if (code < 200 || code > 299) return n;  // only a successful answer's body is kept
    // Bounded before a byte is written: by the announced length and by the bytes so far.
    curl_off_t announced = -1;
    curl_easy_getinfo(task->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // The second test subtracts rather than adds, so it cannot overflow. With maxBytes 1000 and
    // 900 written, a chunk of 100 passes and one of 101 is refused. An unknown length is announced
    // as -1 and passes the first test.
    if (announced > task->maxBytes || static_cast<int64_t>(n) > task->maxBytes - task->written) {
        task->tooLarge = true;
        return 0;
    }
    task->written += static_cast<int64_t>(n);
    // The file is made on the first kept bytes, so a refused or non-2xx answer leaves no file or
    // folder behind.
    if (task->tempFd < 0) {
        if (!makeFolders(task->tempFolder)) {
            task->tempFailed = true;
            return 0;
        }
        std::string pattern = task->tempFolder + "/.qvdownload-XXXXXX";
        // mkstemp replaces the six X in place and creates the file under that new name, so pattern
        // must be writable and afterwards holds the real path.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            task->tempFailed = true;
            return 0;
        }
        task->tempFd = fd;
        task->tempPath = pattern;
    }
    size_t written = 0;
    // write may take fewer bytes than asked or be interrupted by a signal; the loop goes on until
    // the whole chunk is stored, because libcurl takes any count other than n as a failure.
    while (written < n) {
        const ssize_t w = ::write(task->tempFd, ptr + written, n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            task->tempFailed = true;
            return 0;
        }
        written += static_cast<size_t>(w);
    }
    return n;
}

size_t onUploadBytes(char* buffer, size_t size, size_t count, void* data) {
    auto* task = static_cast<QVHTTPTask*>(data);
    const size_t room = size * count;
    size_t out = 0;
    const int64_t headSize = static_cast<int64_t>(task->head.size());
    // The body is one run of bytes across three sources, and position says where the next byte
    // comes from. With a head of 200, a file of 1000 and a tail of 40, positions 200 to 1199 come
    // from file offsets 0 to 999 and 1200 starts the tail. One call may cross a border. At
    // position 1240 it returns 0, which ends the body.
    while (out < room && task->position < task->total) {
        const int64_t pos = task->position;
        size_t n;
        if (pos < headSize) {
            n = std::min<size_t>(room - out, static_cast<size_t>(headSize - pos));
            std::memcpy(buffer + out, task->head.data() + pos, n);
        } else if (pos < headSize + task->fileSize) {
            const int64_t fileLeft = headSize + task->fileSize - pos;
            const size_t want = std::min<size_t>(room - out, static_cast<size_t>(fileLeft));
            // pread takes its offset from position, so the descriptor's own offset plays no part
            // and a seek only has to change position.
            const ssize_t r = ::pread(task->fileFd, buffer + out, want, pos - headSize);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {  // unreadable, or shorter than when the upload started
                task->fileFailed = true;
                return CURL_READFUNC_ABORT;
            }
            n = static_cast<size_t>(r);
        } else {
            const int64_t tailPos = pos - headSize - task->fileSize;
            n = std::min<size_t>(room - out, task->tail.size() - static_cast<size_t>(tailPos));
            std::memcpy(buffer + out, task->tail.data() + tailPos, n);
        }
        out += n;
        task->position += static_cast<int64_t>(n);
    }
    return out;
}

int onUploadSeek(void* data, curl_off_t offset, int origin) {
    auto* task = static_cast<QVHTTPTask*>(data);
    // libcurl rewinds the body when it has to send it again, for instance after some redirects. An
    // offset equal to total is valid and means nothing is left to send.
    if (origin != SEEK_SET || offset < 0 || offset > task->total) return CURL_SEEKFUNC_FAIL;
    task->position = offset;
    return CURL_SEEKFUNC_OK;
}

// Adds the certificates of the extra CA file to the connection's trust store (beside the
// system store that libcurl has already loaded).
CURLcode onSslContext(CURL*, void* sslContext, void* data) {
    auto* task = static_cast<QVHTTPTask*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (!store || X509_STORE_load_file(store, task->caPath.c_str()) != 1) {
        // Entries left in OpenSSL's per-thread error queue could be mistaken for the failure of a
        // later TLS call on this thread, which all transfers share.
        ERR_clear_error();
        std::snprintf(task->errorBuffer, sizeof task->errorBuffer, "cannot load the CA file %s",
                      task->caPath.c_str());
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

}  // namespace

// --- task handle ---

QVHTTPRequest::QVHTTPRequest(std::shared_ptr<QVHTTPTask> task, QVHTTPProgressHandler handler,
                             QVHTTPProgressCounter keyPath)
    : mTask(std::move(task)) {
    // Without a handler or a counter nothing is observed and mObserving keeps its initial value,
    // so invalid() has nothing to undo.
    if (mTask && handler && keyPath != QVHTTPProgressCounter::None) {
        std::lock_guard<std::recursive_mutex> guard(mTask->progressMutex);
        mTask->progress = std::move(handler);
        mTask->counter = keyPath;
        mTask->progressOn = true;
        mObserving = true;
    }
}

QVHTTPRequest::~QVHTTPRequest() = default;

void QVHTTPRequest::cancel() {
    if (!mTask) return;
    // Only marks the task; the transfer ends when onTransferInfo() next sees the flag. The wakeup
    // cuts short the transport thread's wait, so that happens soon. The completion still runs,
    // with the error "cancelled", unless the transfer ended first.
    mTask->cancelled.store(true);
    if (mTask->multi) curl_multi_wakeup(mTask->multi);
    invalid();
}

void QVHTTPRequest::invalid() {
    if (!mTask) return;
    // Under the lock: a cancel on one thread and the transfer's end on another both come here.
    std::lock_guard<std::recursive_mutex> guard(mTask->progressMutex);
    // The first call switches the observation off and later ones do nothing, so both cancel() and
    // the waiting caller may come here.
    if (!mObserving) return;
    mTask->progressOn = false;
    mTask->progress = nullptr;
    mObserving = false;
}

// --- transport ---

struct QVHTTPRequestManager::Private {
    // Created before the thread starts. Other threads may only call curl_multi_wakeup on it;
    // everything else happens on the transport thread.
    CURLM* multi = nullptr;
    // Guards pending, probes and caPath. It is not held while callbacks, completions or probes
    // run, so those may call back into the manager.
    mutable std::mutex mutex;
    std::deque<std::shared_ptr<QVHTTPTask>> pending;
    std::deque<std::function<void()>> probes;
    // Used by the transport thread alone, hence without the lock. Its shared pointer keeps a task
    // alive while libcurl holds the handle, even if the caller has dropped its own.
    std::unordered_map<CURL*, std::shared_ptr<QVHTTPTask>> running;
    std::string caPath;
    // Counts a task from start() until its completion has returned, including the time it waits in
    // pending.
    std::atomic<size_t> active{0};
    std::thread thread;
};

QVHTTPRequestManager& QVHTTPRequestManager::sharedManager() {
    // Created on first use and never destroyed, because the detached thread goes on using it until
    // the process ends.
    static QVHTTPRequestManager* instance = new QVHTTPRequestManager();
    return *instance;
}

QVHTTPRequestManager::QVHTTPRequestManager() : d(new Private) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    d->multi = curl_multi_init();
    // The thread uses d->multi at once, so the multi handle has to exist before this line.
    d->thread = std::thread([this] { run(); });
    d->thread.detach();
}

void QVHTTPRequestManager::setCABundlePath(const std::string& path) {
    std::lock_guard<std::mutex> guard(d->mutex);
    // Affects transfers created from now on; each task takes its own copy of the path during
    // set-up.
    d->caPath = path;
}

std::string QVHTTPRequestManager::caBundlePath() const {
    std::lock_guard<std::mutex> guard(d->mutex);
    return d->caPath;
}

size_t QVHTTPRequestManager::activeTransfers() const { return d->active.load(); }

std::string QVHTTPRequestManager::getUploadFileContentTypeWithPath(const std::string& path,
                                                                   const std::string& fileName) {
    // An empty path or file name gives the default at once, whatever the other one says.
    if (path.empty() || fileName.empty()) return "image/png";
    // The path's extension decides and the file name's is used only when the path has none:
    // "/t/a.JPG" gives "image/jpeg" whatever the name. Unlisted extensions fall through to
    // "image/png".
    std::string ext = extensionOf(path);
    if (ext.empty()) ext = extensionOf(fileName);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "3gp") return "audio/3gp";
    if (ext == "jpe" || ext == "jpeg" || ext == "jpg") return "image/jpeg";
    if (ext == "amr") return "audio/amr";
    if (ext == "wav") return "audio/wav";
    if (ext == "mp4") return "video/mp4";
    if (ext == "m4e") return "video/mpeg4";
    return "image/png";
}

std::string QVHTTPRequestManager::multipartHead(const std::string& boundary, const std::string& fileName,
                                                const std::string& contentType) {
    std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"";
    if (!fileName.empty()) {
        head += "; filename=\"";
        for (char c : fileName) {
            // CR and LF are dropped so that a file name cannot end its header line early; quotes
            // and backslashes are escaped, so a"b becomes a\"b inside the quotes.
            if (c == '\r' || c == '\n') continue;
            if (c == '"' || c == '\\') head += '\\';
            head += c;
        }
        head += '"';
    }
    head += "\r\nContent-Type: " + contentType + "\r\n\r\n";
    return head;
}

std::string QVHTTPRequestManager::multipartTail(const std::string& boundary) {
    // The leading line break belongs to the delimiter, not to the file, and the two dashes after
    // the boundary mark the end of the form.
    return "\r\n--" + boundary + "--\r\n";
}

namespace {

// Prepares the parts every transfer shares. Returns false when the task already failed.
bool setUpCommon(QVHTTPTask& task, const std::string& url, const QVHTTPHeaders& headers,
                 const std::vector<std::string>& extraHeaders, double timeoutInterval, const std::string& caPath) {
    task.url = url;
    task.https = startsWithIgnoreCase(url, "https://");
    task.caPath = caPath;
    // A time-out beyond any real need (and beyond what a duration holds) is cut to a day.
    const double seconds = timeoutInterval > 0 ? std::min(timeoutInterval, 24.0 * 3600)
                                               : static_cast<double>(kHttpDefaultRequestTimeoutSec);
    // A time-out of 0 or less takes the default, and 100000 seconds becomes 86400. The limit
    // bounds silence, not the whole duration of a transfer.
    task.silenceLimit = Clock::scaled(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
    // At least 1, because libcurl reads a connect time-out of 0 as its own built-in default.
    task.silenceLimitMs =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(task.silenceLimit).count());

    for (const auto& [name, value] : headers) {
        if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
            // A refused transfer is still queued by the caller; the transport thread finishes it
            // from preFailure, so its completion runs on the same thread as for any other
            // transfer.
            task.preFailure = QVHTTPError{kHTTPErrorBadHeader, "header refused: a name or value holds CR, LF or NUL"};
            return false;
        }
    }

    task.easy = curl_easy_init();
    if (!task.easy) {
        task.preFailure = QVHTTPError{CURLE_FAILED_INIT, "cannot create a transfer"};
        return false;
    }
    CURL* e = task.easy;
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's form for a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        task.headerList = curl_slist_append(task.headerList, line.c_str());
    }
    // A line such as "Expect:" with nothing after the colon tells libcurl to leave out the header
    // it would add by itself.
    for (const auto& line : extraHeaders) task.headerList = curl_slist_append(task.headerList, line.c_str());

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &task);
    // Keeps libcurl from using signals for its time-outs, which does not work in a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, task.errorBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https transfer never follows a redirect to plain http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, task.https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
    // Checks the certificate chain, and the next line the host name in it. The extra CA file
    // widens what is trusted but leaves both checks on.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!task.caPath.empty()) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &task);
    }
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Connecting is held to the same limit as silence during the transfer.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(task.silenceLimitMs));
    // Progress callbacks are off by default. Without them neither a cancel nor the silence limit
    // would ever be noticed, even for a request that has no progress function.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &task);
    // libcurl keeps only the pointer, so the list stays in the task until the handle is cleaned
    // up.
    if (task.headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, task.headerList);
    return true;
}

bool hasHeader(const QVHTTPHeaders& headers, const char* name) {
    // HTTP header names do not depend on case, so a caller's "content-type" counts as
    // "Content-Type".
    return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return equalsIgnoreCase(kv.first, name); });
}

QVHTTPHeaders withoutHeaders(const QVHTTPHeaders& headers, std::initializer_list<const char*> names) {
    QVHTTPHeaders out;
    for (const auto& kv : headers) {
        bool drop = false;
        for (const char* n : names) drop = drop || equalsIgnoreCase(kv.first, n);
        if (!drop) out.insert(kv);
    }
    return out;
}

}  // namespace

std::shared_ptr<QVHTTPRequest> QVHTTPRequestManager::httpRequestWithURL(const std::string& url,
                                                                        const std::string& method,
                                                                        const QVHTTPHeaders& headers,
                                                                        const std::string& body,
                                                                        double timeoutInterval,
                                                                        QVHTTPCompletionHandler completion) {
    auto task = std::make_shared<QVHTTPTask>(QVHTTPTask::Kind::Data);
    task->completion = std::move(completion);
    task->method = method;
    task->body = body;
    std::vector<std::string> extra;
    // A POST sends a body even when it is empty; any other method does so only when there is text.
    const bool sendsBody = !body.empty() || method == "POST";
    // libcurl would add a form Content-Type and an Expect header to a body; the transport adds neither.
    if (sendsBody && !hasHeader(headers, "Content-Type")) extra.push_back("Content-Type:");
    if (sendsBody && !hasHeader(headers, "Expect")) extra.push_back("Expect:");
    if (setUpCommon(*task, url, headers, extra, timeoutInterval, caBundlePath())) {
        CURL* e = task->easy;
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onAnswerBytes);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, task.get());
        if (sendsBody) {
            // The explicit size lets the body hold NUL bytes. libcurl does not copy the text, so
            // it must come from task->body, which lives as long as the transfer, and not from the
            // parameter.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(task->body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, task->body.c_str());
        }
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (!method.empty() && method != "GET" && method != "POST") {
            // Changes just the method word, so a PUT or DELETE with a body still sends it through
            // the POST fields set above.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, task->method.c_str());
        } else if (method == "GET" && sendsBody) {
            // Setting POST fields turns the request into a POST, so the name has to be put back.
            // With an empty method libcurl's own choice stands: POST with a body, GET without.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
        }
    }
    auto handle = std::make_shared<QVHTTPRequest>(task, nullptr, QVHTTPProgressCounter::None);
    start(task);
    return handle;
}

std::shared_ptr<QVHTTPRequest> QVHTTPRequestManager::httpUploadRequestWithURL(
    const std::string& url, const std::string& filePath, const std::string& fileName, const QVHTTPHeaders& headers,
    double timeoutInterval, QVHTTPProgressHandler progress, QVHTTPCompletionHandler completion) {
    const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, or is not a regular file, gives null and the completion is
    // never called, so the caller must check for null before waiting.
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto task = std::make_shared<QVHTTPTask>(QVHTTPTask::Kind::Upload);
    task->completion = std::move(completion);
    // From here the task owns the descriptor and closes it in its destructor.
    task->fileFd = fd;
    task->fileSize = st.st_size;

    std::random_device random;
    char boundary[64];
    std::snprintf(boundary, sizeof boundary, "Boundary+%08X%08X", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random()));
    // The same boundary must appear in head, tail and the Content-Type header below, or the server
    // cannot find the parts.
    task->head = multipartHead(boundary, fileName, getUploadFileContentTypeWithPath(filePath, fileName));
    task->tail = multipartTail(boundary);
    task->total = static_cast<int64_t>(task->head.size()) + task->fileSize + static_cast<int64_t>(task->tail.size());

    // The multipart headers replace the caller's of the same name; libcurl writes Content-Length
    // from the body size.
    const QVHTTPHeaders callerHeaders = withoutHeaders(headers, {"Content-Type", "Content-Length"});
    std::vector<std::string> extra = {std::string("Content-Type: multipart/form-data; boundary=") + boundary};
    if (!hasHeader(callerHeaders, "Expect")) extra.push_back("Expect:");
    if (setUpCommon(*task, url, callerHeaders, extra, timeoutInterval, caBundlePath())) {
        CURL* e = task->easy;
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The exact length of head, file and tail together; onUploadBytes() has to deliver that
        // many bytes or abort.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(task->total));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onUploadBytes);
        curl_easy_setopt(e, CURLOPT_READDATA, task.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onUploadSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, task.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onAnswerBytes);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, task.get());
    }
    // Made before start(), so the progress function is in place when the transport thread first
    // reports; a short transfer may finish before start() returns.
    auto handle = std::make_shared<QVHTTPRequest>(task, std::move(progress), QVHTTPProgressCounter::BytesSent);
    start(task);
    return handle;
}

std::shared_ptr<QVHTTPRequest> QVHTTPRequestManager::httpDownloadRequestWithURL(
    const std::string& url, const QVHTTPHeaders& headers, double timeoutInterval, QVHTTPProgressHandler progress,
    QVHTTPDownloadCompletionHandler completion, const std::string& tempFolder, int64_t maxBytes) {
    auto task = std::make_shared<QVHTTPTask>(QVHTTPTask::Kind::Download);
    task->downloadCompletion = std::move(completion);
    // 0 or less keeps the task's default, kHttpMaxDownloadBytes.
    if (maxBytes > 0) task->maxBytes = maxBytes;
    task->tempFolder = tempFolder.empty() ? systemTempFolder() : tempFolder;
    if (setUpCommon(*task, url, headers, {}, timeoutInterval, caBundlePath())) {
        curl_easy_setopt(task->easy, CURLOPT_WRITEFUNCTION, onDownloadBytes);
        curl_easy_setopt(task->easy, CURLOPT_WRITEDATA, task.get());
    }
    auto handle = std::make_shared<QVHTTPRequest>(task, std::move(progress), QVHTTPProgressCounter::BytesReceived);
    start(task);
    return handle;
}

void QVHTTPRequestManager::start(const std::shared_ptr<QVHTTPTask>& task) {
    task->multi = d->multi;
    // The silence period starts on queueing, so time spent waiting for the transport thread counts
    // too.
    task->lastActivity = Clock::now();
    // Counted before the task becomes visible to the transport thread; otherwise its decrement
    // could come first and wrap the unsigned counter.
    d->active.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->pending.push_back(task);
    }
    // Without the wakeup the transport thread could sleep out its idle wait before it saw the
    // task.
    curl_multi_wakeup(d->multi);
}

namespace {

QVHTTPError describeFailure(QVHTTPTask& task, CURLcode result, long status) {
    QVHTTPError error;
    error.code = result;
    // libcurl's detailed text is preferred; the general text for the code is used when the buffer
    // is empty.
    error.description = task.errorBuffer[0] ? std::string(task.errorBuffer) : std::string(curl_easy_strerror(result));
    if (result == CURLE_ABORTED_BY_CALLBACK) {
        // A time-out, an unreadable upload file and a cancel all end with the same libcurl code;
        // the flags separate them. A cancel keeps that code, which translateNSErrorCode() turns
        // into -2, while a time-out becomes -4.
        if (task.timedOut) {
            error.code = CURLE_OPERATION_TIMEDOUT;
            error.description = "The request timed out: no data moved for " + std::to_string(task.silenceLimitMs) + " ms";
        } else if (task.fileFailed) {
            error.code = CURLE_READ_ERROR;
            error.description = "The upload file could not be read to its end";
        } else if (task.cancelled.load()) {
            error.description = "cancelled";
        }
    } else if (result == CURLE_WRITE_ERROR && task.tooLarge) {
        error.code = CURLE_FILESIZE_EXCEEDED;
        const int64_t limit = task.kind == QVHTTPTask::Kind::Download ? task.maxBytes : kHttpMaxResponseBytes;
        error.description = "The answer is larger than " + std::to_string(limit) + " bytes";
    } else if (result == CURLE_WRITE_ERROR && task.tempFailed) {
        // The code stays CURLE_WRITE_ERROR, which callers see as -1, a local file failure.
        error.description = "The download could not be written into " + task.tempFolder;
    } else if (result == CURLE_UNSUPPORTED_PROTOCOL && task.https && status >= 300 && status <= 399) {
        // The 3xx status shows that the refused scheme came from a redirect and not from the
        // caller's URL; the special code is translated to -5 instead of -1.
        error.code = kHTTPErrorInsecureRedirect;
        error.description = "Redirect from https to a location that is not https refused";
    } else if (result == CURLE_UNSUPPORTED_PROTOCOL && status == 0) {
        // libcurl gives the code of an unsupported URL scheme also to an answer that is not HTTP
        // at all; once a server was reached, that is a malformed answer, not a bad request.
        char* peer = nullptr;
        curl_easy_getinfo(task.easy, CURLINFO_PRIMARY_IP, &peer);
        // An address is known only once a connection was made. The new code is translated to -2,
        // so a caller may try another server, where the old one would give -1.
        if (peer && *peer) {
            error.code = CURLE_WEIRD_SERVER_REPLY;
            error.description = "The server's answer is not HTTP (" + error.description + ")";
        }
    }
    return error;
}

}  // namespace

void QVHTTPRequestManager::run() {
    platform::setCurrentThreadName("HttpTransport");

    // Hands a finished transfer its completion, then releases everything it held.
    auto finish = [this](const std::shared_ptr<QVHTTPTask>& task, int resultCode) {
        const CURLcode result = static_cast<CURLcode>(resultCode);
        long status = 0;
        std::optional<QVHTTPError> error;
        // Looked at first because such a task may have no easy handle at all; the result code
        // passed with it is ignored and the status stays 0.
        if (task->preFailure) {
            error = task->preFailure;
        } else {
            curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_off_t dlNow = 0, dlTotal = 0, ulNow = 0;
            curl_easy_getinfo(task->easy, CURLINFO_SIZE_DOWNLOAD_T, &dlNow);
            curl_easy_getinfo(task->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &dlTotal);
            curl_easy_getinfo(task->easy, CURLINFO_SIZE_UPLOAD_T, &ulNow);
            // One last report, for bytes that moved after the last progress callback. report()
            // drops it when the count has not changed.
            task->report(std::max<int64_t>(dlTotal, 0), dlNow, task->total, ulNow);
            if (result != CURLE_OK) error = describeFailure(*task, result, status);
        }
        try {
            if (task->kind == QVHTTPTask::Kind::Download) {
                // Closed before the path is handed over, so the completion gets a file that is no
                // longer being written.
                task->closeTemp();
                std::optional<std::string> path;
                if (!error && status >= 200 && status <= 299) {
                    if (task->tempPath.empty() && makeFolders(task->tempFolder)) {
                        // An empty body still makes an (empty) file.
                        std::string pattern = task->tempFolder + "/.qvdownload-XXXXXX";
                        const int fd = ::mkstemp(pattern.data());
                        if (fd >= 0) {
                            ::close(fd);
                            task->tempPath = pattern;
                        }
                    }
                    if (!task->tempPath.empty()) path = task->tempPath;
                }
                if (!path && !task->tempPath.empty()) {  // a failed transfer's partial file
                    ::unlink(task->tempPath.c_str());
                    task->tempPath.clear();
                }
                // The completion must move or copy the file before it returns, because whatever is
                // left under the temporary name is deleted next. After a rename there is nothing
                // left to delete.
                if (task->downloadCompletion) task->downloadCompletion(status, path, error);
                if (!task->tempPath.empty()) ::unlink(task->tempPath.c_str());
                task->tempPath.clear();
            } else {
                std::optional<std::string> text;
                // A failed transfer hands over no text, not even the part that arrived.
                if (!error && !task->response.empty() && isValidUtf8(task->response)) {
                    // An empty answer or one that is not valid UTF-8 gives no text and no error
                    // either: the completion sees just the status.
                    text = std::move(task->response);
                }
                if (task->completion) task->completion(status, text, error);
            }
        } catch (const std::exception& e) {  // a completion never stops the transport
            QVLog::getInstance()->getErrorLogStream() << "HttpTransport: completion threw: " << e.what();
        } catch (...) {
            QVLog::getInstance()->getErrorLogStream() << "HttpTransport: completion threw";
        }
        // Frees what the callbacks captured now, even if a caller keeps its handle, and with it
        // the task, for longer.
        task->completion = nullptr;
        task->downloadCompletion = nullptr;
        d->active.fetch_sub(1);
    };

    for (;;) {
        // Like a task queue's worker: whatever escapes one round is logged, and the loop goes
        // on, so that one fault cannot end every transfer of the process.
        try {
            // Each round ends in a bounded wait, so this loop does not spin when there is nothing
            // to do.
            runRound(finish);
        } catch (const std::exception& e) {
            QVLog::getInstance()->getErrorLogStream() << "HttpTransport: loop threw: " << e.what();
        } catch (...) {
            QVLog::getInstance()->getErrorLogStream() << "HttpTransport: loop threw";
        }
    }
}

namespace {

// How long the transport thread may sleep in its wait for sockets: with no transfer running, until
// new work wakes it or libcurl's own nearest deadline comes (none: for ever, in pieces that fit the
// wait's argument); while transfers run, also no longer than a tick, so that their cancel flags and
// silence deadlines are looked at.
int transportWaitMs(CURLM* multi, bool transfersRunning) {
    long curlMs = -1;
    // If libcurl cannot say when it needs attention, the short tick is used. A negative answer
    // means it has no deadline, and the idle wait applies.
    if (curl_multi_timeout(multi, &curlMs) != CURLM_OK) curlMs = kHttpTransportTickMs;
    long waitMs = curlMs >= 0 ? curlMs : kHttpTransportIdleWaitMs;
    if (transfersRunning) waitMs = std::min<long>(waitMs, kHttpTransportTickMs);
    return static_cast<int>(std::clamp<long>(waitMs, 0, kHttpTransportIdleWaitMs));
}

}  // namespace

void QVHTTPRequestManager::runRound(const std::function<void(const std::shared_ptr<QVHTTPTask>&, int)>& finish) {
    {
        // Work handed to the thread runs first, before any transfer is taken out of the queue,
        // so that a fault in it cannot lose one.
        std::deque<std::function<void()>> probes;
        {
            std::lock_guard<std::mutex> guard(d->mutex);
            // Swapped out under the lock and run without it, so a probe may hand in more work
            // without a deadlock; that work runs in a later round.
            probes.swap(d->probes);
        }
        while (!probes.empty()) {
            std::function<void()> probe = std::move(probes.front());
            // Taken off before it runs, so a probe that throws is not tried again.
            probes.pop_front();
            try {
                probe();
            } catch (...) {
                // The rest runs in the next round.
                std::lock_guard<std::mutex> guard(d->mutex);
                // Put back at the front to keep the order: if B of A, B, C throws while D is being
                // added, the next round runs C and then D.
                d->probes.insert(d->probes.begin(), std::make_move_iterator(probes.begin()),
                                 std::make_move_iterator(probes.end()));
                throw;
            }
        }

        std::deque<std::shared_ptr<QVHTTPTask>> fresh;
        {
            std::lock_guard<std::mutex> guard(d->mutex);
            fresh.swap(d->pending);
        }
        for (auto& task : fresh) {
            if (task->preFailure) {
                // The code is only a filler, since finish reads preFailure instead.
                finish(task, CURLE_OK);
                continue;
            }
            bool added = false;
            try {
                added = curl_multi_add_handle(d->multi, task->easy) == CURLM_OK;
                // The entry must exist before libcurl can report the transfer as done, since the
                // loop below finds the task through it.
                if (added) d->running.emplace(task->easy, task);
            } catch (...) {
                // Never started: it ends now with a failure rather than never.
                if (added) curl_multi_remove_handle(d->multi, task->easy);
                added = false;
            }
            if (!added) {
                task->preFailure = QVHTTPError{CURLE_FAILED_INIT, "cannot start the transfer"};
                finish(task, CURLE_OK);
            }
        }

        int stillRunning = 0;
        // Byte, progress and TLS callbacks run inside this call, on this thread.
        curl_multi_perform(d->multi, &stillRunning);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(d->multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            // Copied out first: the message is no longer valid once the handle has been removed
            // from the multi handle.
            const CURLcode result = msg->data.result;
            auto it = d->running.find(easy);
            curl_multi_remove_handle(d->multi, easy);
            if (it == d->running.end()) continue;
            // Taken out of the map before finish runs, so the task is no longer listed as running
            // when its completion is called.
            std::shared_ptr<QVHTTPTask> task = std::move(it->second);
            d->running.erase(it);
            finish(task, result);
        }
        // Sleeps until a socket is ready, the time is up or another thread calls
        // curl_multi_wakeup. A wakeup sent before the wait begins is not lost; it makes the wait
        // return at once.
        curl_multi_poll(d->multi, nullptr, 0, transportWaitMs(d->multi, !d->running.empty()), nullptr);
    }
}

void QVHTTPRequestManager::runOnTransportThread(std::function<void()> work) {
    // An empty function is ignored, since calling it on the transport thread would throw.
    if (!work) return;
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->probes.push_back(std::move(work));
    }
    curl_multi_wakeup(d->multi);
}

}  // namespace quorvel
