#pragma once
// The chat file store of the local server.
//
//   POST /<org>/<app>/chatfiles          multipart upload, part "file" (its file name is the display
//                                        name); needs "Authorization: Bearer <token>" of the
//                                        application and "restrict-access: true". The part is
//                                        streamed to disk. Answer:
//                                        {"uri": "<rest>/<org>/<app>/chatfiles",
//                                         "entities": [{"uuid": ..., "share-secret": ...}]}
//   GET  /<org>/<app>/chatfiles/<uuid>   the file; needs the token and "share-secret" of that file.
//                                        Streamed from disk, with a length or (by choice) chunked.
//
// Files live in a private temporary folder that goes with the object. Every request is recorded
// (without its token or secret); tests may answer requests with a scripted status instead, hold
// downloads until released, and switch downloads to chunked answers.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::localserver {

class Accounts;
class ServerLog;

// One request as the file store received it.
struct FileRequest {
    std::string method;
    std::string app;            // "org#app"
    std::string uuid;           // downloads
    bool validToken = false;    // the bearer token was one of the application's
    std::string restrictAccess; // the "restrict-access" header
    std::string partName;       // uploads: name of the first part
    std::string fileName;       // uploads: file name announced by part "file"
    std::string thumbnail;      // downloads: the "thumbnail" header
    int status = 0;             // the answer's status
};

class FileService {
public:
    // `restUrl` gives the REST server's URL ("http://host:port") for the answer's "uri".
    FileService(Accounts& accounts, const ServerLog& log, std::function<std::string()> restUrl);
    ~FileService();
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    // Adds the routes, and lets file uploads (only they) carry bodies up to kMaxChatFileBytes.
    void addRoutes(httplib::Server& server);

    // A scripted answer: a status that replaces the store's own answer, or none.
    using Script = std::function<std::optional<int>(const FileRequest&)>;
    void setScript(Script script);
    // Downloads answer with chunked transfer encoding instead of a length.
    void setChunkedDownloads(bool chunked);
    // Downloads wait (at most kFileHoldMaxSec) before answering until released.
    void holdDownloads(bool hold);
    void releaseHeld();

    std::vector<FileRequest> requests() const;
    // Waits (real ms) until `count` requests were received.
    bool waitForRequests(size_t count, int64_t timeoutMs) const;
    // The stored file of an upload; empty when there is none.
    std::string storedPath(const std::string& uuid) const;
    size_t storedFiles() const;

private:
    struct Stored {
        std::string app;
        std::string path;
        std::string secret;
        std::string displayName;
    };

    void upload(const httplib::Request& req, httplib::Response& res, const void* reader);
    void download(const httplib::Request& req, httplib::Response& res);
    void record(const FileRequest& request);
    std::optional<int> scripted(const FileRequest& request);

    Accounts& mAccounts;
    const ServerLog& mLog;
    const std::function<std::string()> mRestUrl;
    std::string mFolder;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::map<std::string, Stored> mFiles;  // uuid → file
    std::vector<FileRequest> mRequests;
    Script mScript;
    bool mChunked = false;
    bool mHold = false;
    uint64_t mReleases = 0;
};

}  // namespace quorvel::localserver
