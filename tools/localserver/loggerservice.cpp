/*
 * Takes log archives and their records over two POST routes and keeps both in memory for tests to
 * look at. The HTTP handlers add to two bounded queues, and callers on other threads copy those
 * out or wait for arrivals. One mutex guards the queues, the hold flag, the preset answer and the
 * counters, and one condition variable signals changes to them in both directions: arrivals to the
 * waiting caller, the end of a hold to the waiting upload.
 */
#include "tools/localserver/loggerservice.h"

#include <httplib.h>

#include <chrono>

#include "platform/clock.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"

namespace quorvel::localserver {

LoggerService::LoggerService(Accounts& accounts, const ServerLog& log) : mAccounts(accounts), mLog(log) {}

LoggerService::~LoggerService() { releaseHeld(); }

// The handlers capture `this`, so the service must outlive any request the server still handles.
void LoggerService::addRoutes(httplib::Server& server) {
    // Read as a stream, as the chat file uploads are: those take every "/<org>/<app>/chatfiles"
    // path that is not claimed before them.
    server.Post("/quorvel/logger/chatfiles",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                    handleArchive(req, res, reader);
                });
    server.Post("/quorvel/logger/devicelogs",
                [this](const httplib::Request& req, httplib::Response& res) { handleRecord(req, res); });
}

// Checks the token first, then reads the body, and takes mMutex only once the upload is complete,
// so a slow client does not block the other callers.
void LoggerService::handleArchive(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    const std::string authorization = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // rfind with position 0 matches only at the start: "Bearer abc" gives "abc", and a missing
    // header or another scheme gives an empty token.
    const std::string token = authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : std::string();
    const auto owner = mAccounts.tokenOwner(token);
    if (!owner) {
        res.status = 401;
        res.set_content(R"({"error":"unauthorized","error_description":"no valid token"})", "application/json");
        mLog.line("log archive refused: no valid token");
        return;
    }
    std::vector<httplib::MultipartFormData> parts;
    // Returning false from the receiver only stops the reading, so this flag carries the reason
    // out to the 413 answer.
    bool tooLarge = false;
    // A body that is not multipart is left unread; parts stays empty and the request ends in the
    // 400 below.
    if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& part) {
                parts.push_back(part);
                return true;
            },
            [&](const char* data, size_t length) {
                if (parts.empty()) return true;
                // Checked before appending, so a part never grows past kMaxLogArchive.
                if (parts.back().content.size() + length > kMaxLogArchive) {
                    tooLarge = true;
                    return false;
                }
                parts.back().content.append(data, length);
                return true;
            });
    }
    if (tooLarge) {
        res.status = 413;
        res.set_content(R"({"error":"too_large"})", "application/json");
        return;
    }
    // With several parts named "file" the last one counts. The pointer stays valid because parts
    // no longer changes.
    const httplib::MultipartFormData* found = nullptr;
    for (const auto& part : parts) {
        if (part.name == "file") found = &part;
    }
    if (!found) {
        res.status = 400;
        res.set_content(R"({"error":"illegal_argument","error_description":"no file"})", "application/json");
        mLog.line("log archive of " + ServerLog::quote(owner->user) + " refused: no file part");
        return;
    }
    const httplib::MultipartFormData& file = *found;
    std::unique_lock<std::mutex> g(mMutex);
    // Tested before the hold, so an upload that gets the preset answer neither waits nor counts as
    // held.
    if (!mArchiveAnswer.empty()) {
        res.set_content(mArchiveAnswer, "application/json");
        return;
    }
    // wait_for gives up the mutex while it waits, so holdUploads and the readers can still get in.
    // When kLogHoldMaxSec runs out, the archive is taken just as if it had been released.
    if (mHold) {
        ++mHeld;
        mChanged.notify_all();
        mChanged.wait_for(g, std::chrono::seconds(kLogHoldMaxSec), [this] { return !mHold; });
        --mHeld;
    }
    Archive archive;
    // Numbered after the hold, so ids follow the order of storing, not of arrival: "log-1",
    // "log-2" and so on.
    archive.uuid = "log-" + std::to_string(mNextUuid++);
    archive.user = owner->user;
    archive.fileName = file.filename;
    archive.bytes = file.content;
    const std::string uuid = archive.uuid;
    mArchives.push_back(std::move(archive));
    while (mArchives.size() > kMaxLogUploads) mArchives.pop_front();
    mChanged.notify_all();
    g.unlock();
    // The answer names the stored file's secret as the file service does; clients must not log it.
    res.set_content(R"({"entities":[{"uuid":")" + uuid + R"(","type":"chatfile","share-secret":"s3cr3t-)" + uuid +
                        R"("}]})",
                    "application/json");
    mLog.line("log archive " + uuid + " of " + ServerLog::quote(owner->user) + ": " +
              std::to_string(file.content.size()) + " bytes");
}

// Uploads already waiting in the hold have passed the check for this answer, so they are still
// stored.
void LoggerService::answerArchivesWith(const std::string& body) {
    std::lock_guard<std::mutex> g(mMutex);
    mArchiveAnswer = body;
}

void LoggerService::handleRecord(const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > kMaxHttpBody) {
        res.status = 413;
        return;
    }
    {
        std::lock_guard<std::mutex> g(mMutex);
        // Kept as the raw body, without parsing; beyond kMaxLogUploads the oldest record is
        // dropped.
        mRecords.push_back(req.body);
        while (mRecords.size() > kMaxLogUploads) mRecords.pop_front();
        mChanged.notify_all();
    }
    res.set_content(R"({"result":"ok"})", "application/json");
    mLog.line("log record: " + std::to_string(req.body.size()) + " bytes");
}

std::vector<LoggerService::Archive> LoggerService::archives() const {
    std::lock_guard<std::mutex> g(mMutex);
    return {mArchives.begin(), mArchives.end()};
}

std::vector<std::string> LoggerService::records() const {
    std::lock_guard<std::mutex> g(mMutex);
    return {mRecords.begin(), mRecords.end()};
}

// Counts the records now kept, including those from before the call. As the queue is capped, a
// count above kMaxLogUploads can only time out.
bool LoggerService::waitForRecords(size_t count, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> g(mMutex);
    return platform::Clock::waitForMs(mChanged, g, timeoutMs, [&] { return mRecords.size() >= count; });
}

void LoggerService::holdUploads(bool hold) {
    std::lock_guard<std::mutex> g(mMutex);
    mHold = hold;
    mChanged.notify_all();
}

// True at once when an upload is already waiting.
bool LoggerService::waitForHeldUpload(int64_t timeoutMs) const {
    std::unique_lock<std::mutex> g(mMutex);
    return platform::Clock::waitForMs(mChanged, g, timeoutMs, [&] { return mHeld > 0; });
}

void LoggerService::releaseHeld() { holdUploads(false); }

}  // namespace quorvel::localserver
