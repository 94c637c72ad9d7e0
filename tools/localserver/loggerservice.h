#pragma once
// The log collection of the local server:
//
//   POST /quorvel/logger/chatfiles   a gzip log archive as the multipart field "file"; needs
//                                    "Authorization: Bearer <token>" of a user. Answers
//                                    {"entities": [{"uuid": ..., "share-secret": ...}]}.
//   POST /quorvel/logger/devicelogs  the record of an uploaded archive (JSON).
//
// What arrived is kept for inspection. For tests, uploads can be held until released, so that a
// client is caught in the middle of one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::localserver {

class Accounts;
class ServerLog;

class LoggerService {
public:
    struct Archive {
        std::string uuid;
        std::string user;
        std::string fileName;
        std::string bytes;
    };

    LoggerService(Accounts& accounts, const ServerLog& log);
    ~LoggerService();
    LoggerService(const LoggerService&) = delete;
    LoggerService& operator=(const LoggerService&) = delete;

    void addRoutes(httplib::Server& server);

    std::vector<Archive> archives() const;
    // The bodies of the records, as they arrived.
    std::vector<std::string> records() const;
    // Waits (nominal milliseconds) until `count` records arrived.
    bool waitForRecords(size_t count, int64_t timeoutMs) const;

    // While held, an archive upload waits (at most kLogHoldMaxSec real seconds) before it is taken.
    void holdUploads(bool hold);
    // Waits (nominal milliseconds) until an upload is waiting in the hold.
    bool waitForHeldUpload(int64_t timeoutMs) const;
    // Lets every held upload go (also before stopping the HTTP server).
    void releaseHeld();
    // Answers every later archive upload with `body` (status 200) instead of the stored file's
    // entities, storing nothing; empty: the usual answer.
    void answerArchivesWith(const std::string& body);

private:
    void handleArchive(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void handleRecord(const httplib::Request& req, httplib::Response& res);

    Accounts& mAccounts;
    const ServerLog& mLog;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::deque<Archive> mArchives;
    std::deque<std::string> mRecords;
    bool mHold = false;
    std::string mArchiveAnswer;
    int mHeld = 0;
    uint64_t mNextUuid = 1;
};

}  // namespace quorvel::localserver
