#pragma once
// The blocking HTTP client of the core.
//
// One object describes one request; one call (perform, performWithMethod, upload or download)
// hands it to the process-wide transport (qvhttptransport.h) and blocks the calling thread until
// the answer has arrived or the client's own wait limit (60 s for REST, 300 s for files, nominal
// time of platform::Clock) has passed. A call returns the HTTP status of the answer, or a negative
// transport code:
//   -1 bad request (empty URL, missing local file, refused header, bad URL or local-file failure)
//   -2 no usable answer for another reason (cancelled, file not moved into place, malformed
//      answer, stream error, any failure not listed here)
//   -3 not connected (connection refused, send or receive failure)
//   -4 timed out
//   -5 host, name resolution, TLS or redirect failure
//   -6 the answer failed to decode
// A request makes exactly one attempt; retries and status mapping are the callers' business.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/runtime/qvattributevalue.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVHTTPRequest;

class QVHttpRequest {
public:
    using Progress = std::function<void(double total, double done)>;

    // A REST request.
    QVHttpRequest(const std::string& url, const QVVector<std::string>& headers,
                  const QVMap<std::string, QVAttributeValue>& parameters, long timeout);
    // A download, or an upload without a file name.
    QVHttpRequest(const std::string& url, const QVVector<std::string>& headers, const std::string& filePath,
                  long timeout);
    // An upload with a file name.
    QVHttpRequest(const std::string& url, const QVVector<std::string>& headers, const std::string& filePath,
                  const std::string& fileName, long timeout);
    virtual ~QVHttpRequest();

    QVHttpRequest(const QVHttpRequest&) = delete;
    QVHttpRequest& operator=(const QVHttpRequest&) = delete;

    // Sends the REST request with `method` ("GET", "POST", ...); an empty method sends POST when
    // the body has members, else GET. The answer text goes to `response` (left as it is when the
    // answer has no text). Waits at most 60 s.
    int64_t performWithMethod(std::string& response, const std::string& method);
    int64_t perform(std::string& response);

    // Sends `filePath` as a multipart form upload by POST; the answer text goes to `response`.
    // `progress(total, sent)` runs on the transport thread while the caller is blocked. Waits at
    // most 300 s.
    int64_t upload(std::string& response, const Progress& progress = [](double, double) {});

    // Fetches `url` into `filePath`. Only a 2xx answer whose body arrived whole replaces the file
    // (the result is then 200); a transfer that fails after its headers (cut short, stalled, disk
    // full) returns its transport code and leaves the file as it was.
    // `progress(total, received)` runs on the transport thread. Waits at most 300 s.
    int64_t download(const Progress& progress = [](double, double) {});

    // The description of this object's last transport failure (kept across later successes).
    std::string& getErrorDesc() { return errorDesc; }

    // Ends this object's running upload or download from another thread: the call returns -2
    // soon. Every later upload or download of this object returns -2 at once.
    void cancel();

    std::string url;
    std::string filePath;
    std::string errorDesc;
    std::string fileName;
    QVVector<std::string> headers;
    QVMap<std::string, QVAttributeValue> parameters;
    // A JSON object text whose members are added to the body (replacing parameters of the same name).
    std::string jsonBody;
    // Handed to the transport: a transfer with no data moving for this many seconds times out.
    int64_t timeout = 0;
    // A download whose body passes this many bytes (the length the file was announced with) fails
    // as soon as it does; 0 or less: at most kHttpMaxDownloadBytes.
    int64_t maxBytes = 0;

private:
    // Publishes the running transfer (none: it ended); false when the object was cancelled.
    bool setRunning(std::shared_ptr<QVHTTPRequest> task);

    std::mutex mRunningMutex;
    std::shared_ptr<QVHTTPRequest> mRunning;
    bool mCancelled = false;
};

// The transport code (-1 to -6) for a transport failure code (a libcurl result code or one of
// the transport's own codes).
int64_t translateNSErrorCode(long code);

}  // namespace quorvel
