/*
 * Takes chat files in over HTTP, keeps them on disk and hands them out again to callers with a
 * token of the same application and the file's secret. An upload streams its part into a file
 * named by a fresh uuid and enters it in mFiles, where a download looks it up. The handlers run on
 * the HTTP server's threads, so mFiles, the request records, the script and the switches are used
 * under mMutex; mChanged wakes both waiting tests and held downloads. A script is asked just when
 * the store's own answer would be 200. The routes capture this object, which must outlive the
 * server's use of them.
 */
#include "tools/localserver/fileservice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>

#include "tools/localserver/accounts.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"

namespace quorvel::localserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Groups 1 and 2 are read by number in upload() and download() to build the application's key, so
// both patterns must keep them in this order.
const char* const kUploadPattern = R"(/([^/]+)/([^/]+)/chatfiles)";
const char* const kDownloadPattern = R"(/([^/]+)/([^/]+)/chatfiles/([0-9a-f-]+))";

// Two lower-case digits come out for each byte: randomHex(16) gives 32 characters, and a draw of
// 0xa7 gives "a7".
std::string randomHex(size_t bytes) {
    static const char hex[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned v = random() & 0xff;
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

// Cuts 32 random digits at 8, 12, 16 and 20 into the usual 8-4-4-4-12 form. The result fits group
// 3 of kDownloadPattern, which takes lower-case hex digits and hyphens.
std::string newUuid() {
    const std::string h = randomHex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

void replyError(httplib::Response& res, int status, const std::string& error) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("error");
    w.String(error.c_str());
    w.EndObject();
    res.status = status;
    res.set_content(buffer.GetString(), buffer.GetSize(), "application/json");
}

// Empty when the header is absent or starts with anything but "Bearer " in exactly this spelling;
// rfind with position 0 can match at the start alone.
std::string bearer(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

// A file name as the multipart parser hands it over, with the quoted-string escapes ("\x"
// stands for x) undone.
std::string unescaped(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        // Steps over a backslash so that the character after it is copied as it is: two
        // backslashes give one. A backslash at the very end has nothing to escape and is kept.
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        out += name[i];
    }
    return out;
}

bool isFileRoute(const std::string& path) {
    static const std::regex upload(kUploadPattern);
    return std::regex_match(path, upload);
}

// An open file that closes itself.
struct FileHandle {
    int fd = -1;
    // A copy of the handle would close the same descriptor twice, so download() shares one through
    // a shared_ptr.
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FileService::FileService(Accounts& accounts, const ServerLog& log, std::function<std::string()> restUrl)
    : mAccounts(accounts), mLog(log), mRestUrl(std::move(restUrl)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumatrine-chatfiles-XXXXXX";
    // mkdtemp replaces the X's in place and so needs the writable buffer. mFolder is set on
    // success alone, which keeps the destructor from removing a folder not made here.
    if (::mkdtemp(pattern.data())) mFolder = pattern;
}

FileService::~FileService() {
    // Wakes the held downloads first, which would otherwise sleep on until kFileHoldMaxSec.
    releaseHeld();
    if (!mFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
}

void FileService::addRoutes(httplib::Server& server) {
    // Files may be large; every other request keeps the small body limit.
    server.set_payload_max_length(kMaxChatFileBytes);
    // Runs before the route is chosen and the body read. Since the server's own limit was just
    // raised for files, this is what holds the other routes to kMaxHttpBody.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (isFileRoute(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        // A chunked body announces no length to compare, so outside the upload route it is refused
        // whatever its size.
        const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
        const std::string length = req.get_header_value("Content-Length");
        if (chunked || (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxHttpBody)) {
            replyError(res, 413, "request_entity_too_large");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The overload with a content reader leaves the body unread until upload() asks for it, so
    // that a large file goes to disk in pieces instead of into memory.
    server.Post(kUploadPattern,
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                    upload(req, res, &reader);
                });
    server.Get(kDownloadPattern, [this](const httplib::Request& req, httplib::Response& res) { download(req, res); });
}

void FileService::setScript(Script script) {
    std::lock_guard<std::mutex> g(mMutex);
    mScript = std::move(script);
}

void FileService::setChunkedDownloads(bool chunked) {
    std::lock_guard<std::mutex> g(mMutex);
    mChunked = chunked;
}

// Switching the hold off affects later downloads; those already waiting watch mReleases and sleep
// on until releaseHeld().
void FileService::holdDownloads(bool hold) {
    std::lock_guard<std::mutex> g(mMutex);
    mHold = hold;
}

// Waiting downloads compare the counter with the value they saw, so they leave even when a test
// sets the hold again at once.
void FileService::releaseHeld() {
    std::lock_guard<std::mutex> g(mMutex);
    mHold = false;
    ++mReleases;
    mChanged.notify_all();
}

std::vector<FileRequest> FileService::requests() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mRequests;
}

// A held download counts already, since it is recorded before its wait. False when the time runs
// out first.
bool FileService::waitForRequests(size_t count, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRequests.size() >= count; });
}

std::string FileService::storedPath(const std::string& uuid) const {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mFiles.find(uuid);
    return it == mFiles.end() ? std::string() : it->second.path;
}

size_t FileService::storedFiles() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mFiles.size();
}

void FileService::record(const FileRequest& request) {
    std::lock_guard<std::mutex> g(mMutex);
    mRequests.push_back(request);
    mChanged.notify_all();
}

// Calls a copy of the script with the mutex released, so that the script may itself use requests()
// or storedPath(), which take the same non-recursive mutex.
std::optional<int> FileService::scripted(const FileRequest& request) {
    Script script;
    {
        std::lock_guard<std::mutex> g(mMutex);
        script = mScript;
    }
    return script ? script(request) : std::nullopt;
}

void FileService::upload(const httplib::Request& req, httplib::Response& res, const void* readerPtr) {
    const auto& reader = *static_cast<const httplib::ContentReader*>(readerPtr);
    FileRequest request;
    request.method = "POST";
    request.app = std::string(req.matches[1]) + "#" + std::string(req.matches[2]);
    // A genuine token of another application counts as invalid here: the owner's application must
    // equal the "org#app" of the path.
    const auto owner = mAccounts.tokenOwner(bearer(req));
    request.validToken = owner && owner->app == request.app;
    request.restrictAccess = req.get_header_value("restrict-access");

    // The body is read in every case (a refused upload is read to its end and dropped), so that
    // the client hears the answer instead of a broken connection.
    const bool accept = request.validToken && request.restrictAccess == "true" && !mFolder.empty();
    const std::string uuid = newUuid();
    const std::string path = mFolder + "/" + uuid;
    FileHandle out;
    bool inFile = false;
    bool fileSeen = false;
    bool writeFailed = false;
    // Returns true even after a failure, because false would stop the reader before the body's
    // end; writeFailed carries the failure to the status below.
    auto write = [&](const char* data, size_t length) {
        if (!inFile || !accept || writeFailed) return true;
        size_t done = 0;
        // write may take less than asked: if 4096 of 10000 bytes go out, the next round offers the
        // remaining 5904 from where it stopped. An interrupted call is repeated.
        while (done < length) {
            const ssize_t n = ::write(out.fd, data + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed = true;
                return true;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    };
    bool read = false;
    if (req.is_multipart_form_data()) {
        read = reader(
            [&](const httplib::MultipartFormData& part) {
                if (request.partName.empty()) request.partName = part.name;
                // Just the first part named "file" is stored; the bytes of other parts, and of a
                // second "file", are read and dropped.
                inFile = part.name == "file" && !fileSeen;
                if (inFile) {
                    fileSeen = true;
                    request.fileName = unescaped(part.filename);
                    if (accept) {
                        out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                        if (out.fd < 0) writeFailed = true;
                    }
                }
                return true;
            },
            write);
    } else {
        // Without multipart data no part is seen, so an otherwise valid request ends with 400 once
        // its body is read.
        read = reader([](const char*, size_t) { return true; });
    }
    // The first matching case wins: a body that broke off gives 400 even with a bad token, and a
    // bad token gives 401 even when the header or the part is missing too.
    int status = 200;
    if (!read) {
        status = 400;
    } else if (!request.validToken) {
        status = 401;
    } else if (request.restrictAccess != "true") {
        status = 400;
    } else if (!fileSeen) {
        status = 400;
    } else if (writeFailed) {
        status = 500;
    }
    request.status = status;
    if (status == 200) {
        if (auto script = scripted(request)) status = *script;
    }
    request.status = status;
    // A scripted status other than 200 also lands here, so a file that was written completely is
    // removed again. The open descriptor closes when `out` goes.
    if (status != 200) {
        if (out.fd >= 0) ::unlink(path.c_str());
        record(request);
        mLog.line("chatfiles upload for " + ServerLog::quote(request.app) + " refused: " + std::to_string(status));
        return replyError(res, status, status == 401 ? "unauthorized" : "bad_request");
    }
    const std::string secret = randomHex(16);
    {
        // Entered before record() wakes waiting tests and before the answer leaves, so whoever
        // learns of the upload finds the file.
        std::lock_guard<std::mutex> g(mMutex);
        mFiles[uuid] = Stored{request.app, path, secret, request.fileName};
    }
    record(request);
    mLog.line("chatfiles upload for " + ServerLog::quote(request.app) + " stored as " + uuid);
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("uri");
    const std::string uri = mRestUrl() + "/" + std::string(req.matches[1]) + "/" + std::string(req.matches[2]) +
                            "/chatfiles";
    w.String(uri.c_str(), static_cast<rapidjson::SizeType>(uri.size()));
    w.Key("entities");
    w.StartArray();
    w.StartObject();
    w.Key("uuid");
    w.String(uuid.c_str());
    w.Key("share-secret");
    w.String(secret.c_str());
    w.EndObject();
    w.EndArray();
    w.EndObject();
    res.status = 200;
    res.set_content(buffer.GetString(), buffer.GetSize(), "application/json");
}

void FileService::download(const httplib::Request& req, httplib::Response& res) {
    FileRequest request;
    request.method = "GET";
    request.app = std::string(req.matches[1]) + "#" + std::string(req.matches[2]);
    request.uuid = req.matches[3];
    const auto owner = mAccounts.tokenOwner(bearer(req));
    request.validToken = owner && owner->app == request.app;
    request.thumbnail = req.get_header_value("thumbnail");

    std::optional<Stored> stored;
    bool chunked = false;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mHold) {
            // Remembers the release count at arrival; the wait ends when it differs or the time is
            // up, and the download then goes on normally. File and chunk switch are read after the
            // wait, so changes made during it count.
            const uint64_t releases = mReleases;
            // Recorded before the wait, so that a test sees the request arrive.
            FileRequest held = request;
            held.status = -1;
            mRequests.push_back(held);
            mChanged.notify_all();
            mChanged.wait_for(lock, std::chrono::seconds(kFileHoldMaxSec), [&] { return mReleases != releases; });
            mRequests.pop_back();
        }
        auto it = mFiles.find(request.uuid);
        // A file of another application is left unset and answered 404, as if it did not exist.
        // The entry is copied for use after the lock.
        if (it != mFiles.end() && it->second.app == request.app) stored = it->second;
        chunked = mChunked;
    }
    int status = 200;
    if (!request.validToken) {
        status = 401;
    } else if (!stored) {
        status = 404;
    } else if (req.get_header_value("share-secret") != stored->secret) {
        status = 403;
    }
    if (status == 200) {
        if (auto script = scripted(request)) status = *script;
    }
    request.status = status;
    record(request);
    if (status != 200) {
        mLog.line("chatfiles download of " + ServerLog::quote(request.uuid) + " refused: " + std::to_string(status));
        return replyError(res, status, status == 401 ? "unauthorized" : status == 403 ? "forbidden" : "not_found");
    }
    // The server calls the provider after this method has returned, so the lambda shares
    // ownership; the descriptor closes with its last copy.
    auto file = std::make_shared<FileHandle>();
    file->fd = ::open(stored->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) return replyError(res, 500, "internal_error");
    const size_t size = static_cast<size_t>(st.st_size);
    mLog.line("chatfiles download of " + request.uuid + (chunked ? " (chunked)" : ""));
    res.status = 200;
    if (chunked) {
        // The position lives on the heap because copies of the provider must share it.
        auto offset = std::make_shared<size_t>(0);
        res.set_chunked_content_provider("application/octet-stream",
                                         [file, offset, size](size_t, httplib::DataSink& sink) {
                                             // An empty file ends here on the first call;
                                             // otherwise this is the call after the last piece.
                                             if (*offset >= size) {
                                                 sink.done();
                                                 return true;
                                             }
                                             char buffer[kFileChunkBytes];
                                             const ssize_t n = ::pread(file->fd, buffer, sizeof buffer,
                                                                       static_cast<off_t>(*offset));
                                             if (n <= 0) return false;
                                             *offset += static_cast<size_t>(n);
                                             return sink.write(buffer, static_cast<size_t>(n));
                                         });
    } else {
        res.set_content_provider(size, "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Each call sends one buffer at most, and the server calls
                                     // again with the new offset and the length still to go.
                                     char buffer[kFileChunkBytes];
                                     const size_t want = length < sizeof buffer ? length : sizeof buffer;
                                     const ssize_t n = ::pread(file->fd, buffer, want, static_cast<off_t>(offset));
                                     if (n <= 0) return false;
                                     return sink.write(buffer, static_cast<size_t>(n));
                                 });
    }
}

}  // namespace quorvel::localserver
