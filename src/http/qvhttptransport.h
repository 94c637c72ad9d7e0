#pragma once
// The process-wide HTTP transport under QVHttpRequest.
//
// One transport (QVHTTPRequestManager::sharedManager) runs every transfer of the process on its
// own thread over libcurl: JSON requests, multipart file uploads streamed from the file, and
// downloads into a temporary file. Each operation starts its transfer and returns at once with a
// task handle (QVHTTPRequest) through which the caller cancels the transfer or stops its progress
// reports. Completions and progress reports run on the transport thread, never on the caller's.
//
// Failures reach the completion as a QVHTTPError whose code is a libcurl result code or one of
// the transport's own codes below; translateNSErrorCode (qvhttprequest.h) groups them.
//
// TLS verification is always on (peer and host). The trusted roots are the system store plus,
// when set, the certificates of one extra CA file (setCABundlePath).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// Failures the transport finds itself, beside libcurl's result codes (which stay below 1000).
enum QVHTTPTransportErrorCode : long {
    // An https transfer was redirected to a location that is not https.
    kHTTPErrorInsecureRedirect = 1000,
    // A header name or value holds CR, LF or NUL, or a name is empty; nothing was sent.
    kHTTPErrorBadHeader = 1001,
};

// A failed transfer: the code and a readable description.
struct QVHTTPError {
    long code = 0;
    std::string description;
};

// Header dictionary: name → value, sent as "name: value".
using QVHTTPHeaders = std::map<std::string, std::string>;
// Progress: (total bytes, bytes done).
using QVHTTPProgressHandler = std::function<void(int64_t total, int64_t done)>;
// JSON request and upload completion: (HTTP status or 0, answer text when the answer has a body
// that is valid UTF-8, error or none).
using QVHTTPCompletionHandler = std::function<void(long status, const std::optional<std::string>& text,
                                                   const std::optional<QVHTTPError>& error)>;
// Download completion: (HTTP status or 0, path of the temporary file holding the body of a 2xx
// answer or none, error or none). The temporary file is removed once the completion returns, so
// the completion moves it away.
using QVHTTPDownloadCompletionHandler = std::function<void(long status, const std::optional<std::string>& tempPath,
                                                           const std::optional<QVHTTPError>& error)>;

// The counter a task handle observes for progress.
enum class QVHTTPProgressCounter { None, BytesSent, BytesReceived };

class QVHTTPTask;

// Task handle of one transfer.
class QVHTTPRequest {
public:
    // Keeps the task; with a task, a progress function and a counter, starts reporting that
    // counter's changes to the function.
    QVHTTPRequest(std::shared_ptr<QVHTTPTask> task, QVHTTPProgressHandler handler, QVHTTPProgressCounter keyPath);
    ~QVHTTPRequest();
    QVHTTPRequest(const QVHTTPRequest&) = delete;
    QVHTTPRequest& operator=(const QVHTTPRequest&) = delete;

    // Cancels the transfer (its completion still comes, with a cancellation error), then invalid().
    void cancel();
    // Stops progress reports: once it returns no report is running or will run.
    void invalid();

    const std::shared_ptr<QVHTTPTask>& task() const { return mTask; }

private:
    std::shared_ptr<QVHTTPTask> mTask;
    bool mObserving = false;  // under the task's progress lock
};

class QVHTTPRequestManager {
public:
    // The one transport of the process, created on first use and never released.
    static QVHTTPRequestManager& sharedManager();

    // A JSON request. `method` empty means GET. `body` is the compact JSON text of the
    // parameter dictionary, empty when it has no entries (then nothing is sent as body). No
    // Content-Type is added. `timeoutInterval` in seconds (nominal): the transfer ends with a
    // time-out once no byte has moved for that long; 0 or less takes the default of 120 s.
    std::shared_ptr<QVHTTPRequest> httpRequestWithURL(const std::string& url, const std::string& method,
                                                      const QVHTTPHeaders& headers, const std::string& body,
                                                      double timeoutInterval, QVHTTPCompletionHandler completion);

    // A multipart form upload of the file at `filePath` by POST, streamed from the file. The
    // part is named "file" and announces `fileName` when it is not empty. Returns none (and
    // calls nothing) when the file cannot be opened for reading.
    std::shared_ptr<QVHTTPRequest> httpUploadRequestWithURL(const std::string& url, const std::string& filePath,
                                                            const std::string& fileName, const QVHTTPHeaders& headers,
                                                            double timeoutInterval, QVHTTPProgressHandler progress,
                                                            QVHTTPCompletionHandler completion);

    // A GET whose 2xx body goes into a temporary file in `tempFolder` (created with its missing
    // parents when the body starts; empty means the system temp folder), so that the completion
    // can rename it into place. A body longer than `maxBytes` (0 or less: kHttpMaxDownloadBytes),
    // or whose Content-Length announces more, ends the transfer with CURLE_FILESIZE_EXCEEDED as
    // soon as that is known.
    std::shared_ptr<QVHTTPRequest> httpDownloadRequestWithURL(const std::string& url, const QVHTTPHeaders& headers,
                                                              double timeoutInterval, QVHTTPProgressHandler progress,
                                                              QVHTTPDownloadCompletionHandler completion,
                                                              const std::string& tempFolder = std::string(),
                                                              int64_t maxBytes = 0);

    // The content type of an uploaded part, from the extension of the path or else the file name.
    static std::string getUploadFileContentTypeWithPath(const std::string& path, const std::string& fileName);

    // The multipart framing around the file content of an upload: the part header (up to and
    // including the empty line) and the closing boundary. The file name's '"' and '\' are
    // escaped with '\' and its CR and LF dropped.
    static std::string multipartHead(const std::string& boundary, const std::string& fileName,
                                     const std::string& contentType);
    static std::string multipartTail(const std::string& boundary);

    // An extra CA file (PEM) trusted beside the system store, for new connections; empty: the
    // system store alone.
    void setCABundlePath(const std::string& path);
    std::string caBundlePath() const;

    // Transfers started and not yet completed.
    size_t activeTransfers() const;

    // Runs `work` once on the transport thread, between two rounds of its loop (outside every
    // transfer). Whatever it throws is logged like any fault of the loop.
    void runOnTransportThread(std::function<void()> work);

private:
    QVHTTPRequestManager();
    ~QVHTTPRequestManager() = delete;

    void start(const std::shared_ptr<QVHTTPTask>& task);
    void run();
    void runRound(const std::function<void(const std::shared_ptr<QVHTTPTask>&, int)>& finish);

    struct Private;
    Private* d;
};

}  // namespace quorvel
