#include "src/http/qvhttprequest.h"

#include "platform/clock.h"
#include "src/http/qvhttptransport.h"
#include "src/runtime/qvcollector.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"
#include "src/utils/qvruntimeconstants.h"
#include "src/runtime/qvjsonreader.h"

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>

namespace quorvel {

namespace {

// What the transport's completion hands back; shared between the caller and the completion, so a
// completion that comes after the caller stopped waiting still finds it alive.
struct ResultSlots {
    std::mutex mutex;
    std::condition_variable signal;
    bool signalled = false;
    int64_t status = -2;
    std::optional<std::string> text;
    std::optional<QVHTTPError> error;
};

void logLine(const std::string& text) { QVLog::getInstance()->getLogStream() << text; }

bool hasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Header lines "name:value" into a dictionary: split at the first ':', nothing trimmed, lines
// without a colon or with an empty name or value skipped, a later name replacing an earlier one.
// False (with `refused` set) when a name or value holds CR, LF or NUL.
bool buildHeaders(const QVVector<std::string>& lines, QVHTTPHeaders& headers, std::string& refused) {
    for (const std::string& line : lines.snapshot()) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        if (name.empty() || value.empty()) continue;
        if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
            refused = "header refused: the line for \"" + name.substr(0, name.find_first_of(std::string("\r\n\0", 3))) +
                      "\" holds CR, LF or NUL";
            return false;
        }
        headers[name] = std::move(value);
    }
    return true;
}

// Puts `value` into the body object under `key`; false when its kind is not sent.
bool addParameter(rapidjson::Document& body, const std::string& key, const QVAttributeValue& value) {
    auto& alloc = body.GetAllocator();
    rapidjson::Value json;
    switch (value.type()) {
        case ATTR_STRING: {
            const std::string text = value.value<std::string>();
            json.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc);
            break;
        }
        case ATTR_INT64:
            json.SetInt64(value.value<long long>());
            break;
        case ATTR_INT:
            json.SetInt(value.value<int>());
            break;
        case ATTR_UINT:
            json.SetUint(value.value<unsigned int>());
            break;
        case ATTR_FLOAT:
        case ATTR_DOUBLE: {
            // Read from the value's shortest text, so a float 0.1 is sent as 0.1.
            const double number = value.value<double>();
            if (!std::isfinite(number)) return false;  // JSON has no such number
            json.SetDouble(number);
            break;
        }
        case ATTR_BOOL:
            json.SetBool(value.value<bool>());
            break;
        case ATTR_JSONSTRING: {
            rapidjson::Document parsed(&alloc);
            const std::string text = value.value<std::string>();
            if (!json::parseDocument(parsed, text)) return false;
            json.CopyFrom(parsed, alloc);
            break;
        }
        case ATTR_STRVECTOR:
            json.SetArray();
            for (const std::string& item : value.value<std::vector<std::string>>()) {
                json.PushBack(rapidjson::Value(item.data(), static_cast<rapidjson::SizeType>(item.size()), alloc),
                              alloc);
            }
            break;
        default:  // char, unsigned char, short, unsigned short, unsigned 64-bit, null
            return false;
    }
    rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc);
    if (body.HasMember(name)) {
        body[name] = json;
    } else {
        body.AddMember(name, json, alloc);
    }
    return true;
}

// The body dictionary: the parameters in key order, then the members of `jsonBody` when it holds
// a JSON object (replacing parameters of the same name). Empty text when it has no members.
std::string buildBody(const QVMap<std::string, QVAttributeValue>& parameters, const std::string& jsonBody) {
    rapidjson::Document body;
    body.SetObject();
    auto& alloc = body.GetAllocator();
    for (const auto& [key, value] : parameters.snapshot()) addParameter(body, key, value);
    if (!jsonBody.empty()) {
        rapidjson::Document extra;
        if (json::parseDocument(extra, jsonBody) && extra.IsObject()) {
            for (const auto& member : std::as_const(extra).GetObject()) {
                if (body.HasMember(member.name)) {
                    body[member.name].CopyFrom(member.value, alloc);
                } else {
                    body.AddMember(rapidjson::Value(member.name, alloc), rapidjson::Value(member.value, alloc), alloc);
                }
            }
        }
    }
    if (body.MemberCount() == 0) return std::string();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    body.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

QVHTTPCompletionHandler completionFor(const std::shared_ptr<ResultSlots>& slots) {
    return [slots](long status, const std::optional<std::string>& text, const std::optional<QVHTTPError>& error) {
        std::lock_guard<std::mutex> guard(slots->mutex);
        if (status > 0) slots->status = status;
        slots->text = text;
        slots->error = error;
        slots->signalled = true;
        slots->signal.notify_all();
    };
}

// Wall clock in microseconds since the epoch, for the collector.
int64_t wallClockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates `path` and its missing parents; true when it is a folder afterwards.
bool makeFolders(const std::string& path) {
    if (QVPathUtil::isDirectory(path)) return true;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
    QVPathUtil::makeDirectory(path);
    return QVPathUtil::isDirectory(path);
}

}  // namespace

int64_t translateNSErrorCode(long code) {
    switch (code) {
        case CURLE_BAD_CONTENT_ENCODING:
            return -6;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_AUTH_ERROR:
        case kHTTPErrorInsecureRedirect:
            return -5;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return -3;
        case CURLE_OPERATION_TIMEDOUT:
            return -4;
        // The bad-URL, local-file and header group: the request could not be made, or its
        // local file could not be read or written.
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_FAILED_INIT:
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_FILE_COULDNT_READ_FILE:
        case CURLE_FILESIZE_EXCEEDED:
        case kHTTPErrorBadHeader:
            return -1;
        // Cancellation, a malformed answer, a stream error and every failure not named above:
        // no usable answer, so a caller may try another server.
        default:
            return -2;
    }
}

QVHttpRequest::QVHttpRequest(const std::string& url_, const QVVector<std::string>& headers_,
                             const QVMap<std::string, QVAttributeValue>& parameters_, long timeout_)
    : url(url_), headers(headers_), parameters(parameters_), timeout(timeout_) {}

QVHttpRequest::QVHttpRequest(const std::string& url_, const QVVector<std::string>& headers_,
                             const std::string& filePath_, long timeout_)
    : url(url_), filePath(filePath_), headers(headers_), timeout(timeout_) {}

QVHttpRequest::QVHttpRequest(const std::string& url_, const QVVector<std::string>& headers_,
                             const std::string& filePath_, const std::string& fileName_, long timeout_)
    : url(url_), filePath(filePath_), fileName(fileName_), headers(headers_), timeout(timeout_) {}

QVHttpRequest::~QVHttpRequest() = default;

int64_t QVHttpRequest::perform(std::string& response) { return performWithMethod(response, ""); }

void QVHttpRequest::cancel() {
    std::shared_ptr<QVHTTPRequest> running;
    {
        std::lock_guard<std::mutex> guard(mRunningMutex);
        mCancelled = true;
        running = mRunning;
    }
    if (running) running->cancel();
}

bool QVHttpRequest::setRunning(std::shared_ptr<QVHTTPRequest> task) {
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> guard(mRunningMutex);
        mRunning = task;
        cancelled = mCancelled;
    }
    if (cancelled && task) task->cancel();
    return !cancelled;
}

namespace {

// Waits for the completion at most `waitMs` (nominal). Timed out: cancels the task, -4.
// Otherwise stops the progress observation, takes the answer text and translates an error.
int64_t awaitResult(const std::shared_ptr<ResultSlots>& slots, const std::shared_ptr<QVHTTPRequest>& task,
                    int64_t waitMs, std::string* response, std::string& errorDesc) {
    std::unique_lock<std::mutex> lock(slots->mutex);
    if (!platform::Clock::waitForMs(slots->signal, lock, waitMs, [&] { return slots->signalled; })) {
        lock.unlock();
        task->cancel();
        return -4;
    }
    lock.unlock();
    task->invalid();
    lock.lock();
    if (response && slots->text) *response = *slots->text;
    // An error reported together with an HTTP status wins: a transfer cut short after its
    // headers is a failure even though the server said 200.
    if (slots->error) {
        errorDesc = slots->error->description;
        slots->status = translateNSErrorCode(slots->error->code);
        logLine("Http failed: " + errorDesc);
    }
    return slots->status;
}

}  // namespace

int64_t QVHttpRequest::performWithMethod(std::string& response, const std::string& method) {
    if (url.empty()) return -1;
    QVHTTPHeaders headerDict;
    std::string refused;
    if (!buildHeaders(headers, headerDict, refused)) {
        errorDesc = refused;
        logLine("Http failed: " + errorDesc);
        return -1;
    }
    const std::string body = buildBody(parameters, jsonBody);
    const std::string chosen = !method.empty() ? method : (!body.empty() ? "POST" : "");

    auto slots = std::make_shared<ResultSlots>();
    auto task = QVHTTPRequestManager::sharedManager().httpRequestWithURL(
        url, chosen, headerDict, body, static_cast<double>(timeout), completionFor(slots));
    return awaitResult(slots, task, kHttpRestWaitMs, &response, errorDesc);
}

int64_t QVHttpRequest::upload(std::string& response, const Progress& progress) {
    if (url.empty() || filePath.empty() || !QVPathUtil::isFileExist(filePath)) return -1;
    QVTimeTag tag;
    tag.start = wallClockMicros();
    int64_t result = -1;
    QVHTTPHeaders headerDict;
    std::string refused;
    if (!buildHeaders(headers, headerDict, refused)) {
        errorDesc = refused;
        logLine("Http failed: " + errorDesc);
    } else {
        headerDict["restrict-access"] = "true";
        auto slots = std::make_shared<ResultSlots>();
        // The relay refers to the caller's function; the task stops calling it before upload() returns.
        const Progress* relayTarget = &progress;
        auto task = QVHTTPRequestManager::sharedManager().httpUploadRequestWithURL(
            url, filePath, fileName, headerDict, static_cast<double>(timeout),
            [relayTarget](int64_t total, int64_t sent) {
                if (*relayTarget) (*relayTarget)(static_cast<double>(total), static_cast<double>(sent));
            },
            completionFor(slots));
        if (task) {
            setRunning(task);
            result = awaitResult(slots, task, kHttpFileWaitMs, &response, errorDesc);
            setRunning(nullptr);
        }
    }
    tag.end = wallClockMicros();
    QVCollector::collectUploadFileTime(tag, static_cast<long>(QVPathUtil::fileSize(filePath)), filePath);
    return result;
}

int64_t QVHttpRequest::download(const Progress& progress) {
    if (url.empty() || filePath.empty()) return -1;
    QVTimeTag tag;
    tag.start = wallClockMicros();
    int64_t result = -1;
    QVHTTPHeaders headerDict;
    std::string refused;
    if (!buildHeaders(headers, headerDict, refused)) {
        errorDesc = refused;
        logLine("Http failed: " + errorDesc);
    } else {
        auto slots = std::make_shared<ResultSlots>();
        const std::string target = filePath;
        auto completion = [slots, target](long status, const std::optional<std::string>& tempPath,
                                          const std::optional<QVHTTPError>& error) {
            std::lock_guard<std::mutex> guard(slots->mutex);
            if (status > 0) slots->status = status;
            // Only a whole body is moved into place: with an error the target keeps what it had.
            if (!error && status >= 200 && status <= 299 && tempPath) {
                // The temporary file sits in the target's folder: one rename puts it in place,
                // replacing an older file there.
                if (makeFolders(folderOf(target)) && QVPathUtil::renameFile(*tempPath, target)) {
                    slots->status = 200;
                } else {
                    std::remove(tempPath->c_str());  // not left behind in the target's folder
                    slots->status = -2;
                    logLine("Http failed: move file failed");
                }
            }
            slots->error = error;
            slots->signalled = true;
            slots->signal.notify_all();
        };
        const Progress* relayTarget = &progress;
        auto task = QVHTTPRequestManager::sharedManager().httpDownloadRequestWithURL(
            url, headerDict, static_cast<double>(timeout),
            [relayTarget](int64_t total, int64_t received) {
                if (*relayTarget) (*relayTarget)(static_cast<double>(total), static_cast<double>(received));
            },
            completion, folderOf(filePath), maxBytes);
        setRunning(task);
        result = awaitResult(slots, task, kHttpFileWaitMs, nullptr, errorDesc);
        setRunning(nullptr);
    }
    tag.end = wallClockMicros();
    QVCollector::collectDownloadFileTime(tag, static_cast<long>(QVPathUtil::fileSize(filePath)), url);
    return result;
}

}  // namespace quorvel
