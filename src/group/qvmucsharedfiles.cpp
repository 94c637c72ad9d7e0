// Group shared files: upload, list, download and delete.

#include <cstdio>
#include <mutex>

#include "src/core/qvconfigmanager.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvmucmanager.h"
#include "src/group/qvrestkeys.h"
#include "src/http/qvhttprequest.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

namespace quorvel {

namespace {

// Both ends are included: 200 and 299 pass, 300 does not. Any other value, zero and negatives
// among them, takes the error path of the transfer loops.
bool success(int64_t status) { return status >= 200 && status <= 299; }

// Reports a transfer's progress once per whole percent. An unknown (zero) total reports nothing.
class ProgressRule {
public:
    ProgressRule(std::shared_ptr<QVCallback> callback, std::shared_ptr<QVMucManager::Thread> thread)
        : mCallback(std::move(callback)), mThread(std::move(thread)) {}

    // Needed before each attempt. Since -1 is never a reported percent, the new attempt can report
    // 0 again, or repeat the value at which the previous one stopped.
    void restart() { mLast = -1; }
    void operator()(double total, double done) {
        const int percent = QVMucManager::progressPercent(total, done);
        // Drops unknown totals and repeats. With a total of 1000, 504 and 509 bytes both give 50,
        // so only the first is passed on. The test is for a different value, not a larger one.
        if (percent < 0 || percent == mLast) return;
        mLast = percent;
        QVMucManager::callbackProgress(mCallback, mThread, percent);
    }

private:
    const std::shared_ptr<QVCallback> mCallback;
    const std::shared_ptr<QVMucManager::Thread> mThread;
    int mLast = -1;
};

// "tmp_" + the file name, beside the target.
std::string temporaryPathFor(const std::string& savePath) {
    const size_t slash = savePath.find_last_of("/\\");
    if (slash == std::string::npos) return "tmp_" + savePath;
    return savePath.substr(0, slash + 1) + "tmp_" + savePath.substr(slash + 1);
}

}  // namespace

// Returns -1 for a total that is zero, negative or NaN, and otherwise a whole number from 0 to
// 100. The negated comparisons are deliberate in effect: NaN fails every comparison, so it lands
// in these branches. Both limits must come before the cast, since converting an out-of-range
// double to int is undefined. Fractions are cut off: 199 of 200 is 99.5 and gives 99.
int QVMucManager::progressPercent(double total, double done) {
    if (!(total > 0)) return -1;
    double ratio = done * 100.0 / total;
    if (!(ratio > 0)) ratio = 0;
    if (ratio > 100) ratio = 100;
    return static_cast<int>(ratio);
}

// The task captures the shared pointer by value, so the callback object stays alive until the
// thread has run it. Without a callback or a thread the report is silently dropped; the two
// methods below follow the same pattern.
void QVMucManager::callbackSuccess(const std::shared_ptr<QVCallback>& callback, const std::shared_ptr<Thread>& thread) {
    if (!callback || !thread) return;
    thread->executeTask([callback] { callback->onSuccess(); });
}

void QVMucManager::callbackFail(const std::shared_ptr<QVCallback>& callback, const std::shared_ptr<Thread>& thread,
                                std::shared_ptr<QVError> error) {
    if (!callback || !thread) return;
    thread->executeTask([callback, error] { callback->onFail(error); });
}

void QVMucManager::callbackProgress(const std::shared_ptr<QVCallback>& callback, const std::shared_ptr<Thread>& thread,
                                    int percent) {
    if (!callback || !thread) return;
    thread->executeTask([callback, percent] { callback->onProgress(percent); });
}

// An empty path passes without a look at the disk. A named file must exist and hold at least one
// byte; the log tells the two failures apart, while the caller gets FILE_INVALID for both.
int QVMucManager::checkFileValid(const std::string& localPath) {
    if (localPath.empty()) return QVError::EM_NO_ERROR;
    std::string reason;
    if (QVPathUtil::isFileExist(localPath)) {
        if (QVPathUtil::fileSize(localPath) > 0) return QVError::EM_NO_ERROR;
        reason = localPath + " is empty";
    } else {
        reason = localPath + " not exist";
    }
    QVLog::getInstance()->getErrorLogStream() << "check local file failed, file is invalid: " << reason;
    return QVError::FILE_INVALID;
}

// Failure is reported twice: error receives the detailed code, while the callback receives
// FILE_UPLOAD_FAILED with the description, or FILE_INVALID when the local file is refused. Code
// that needs the precise cause must read error.
void QVMucManager::mucUploadSharedFile(QVMucPrivate* group, const std::string& localPath,
                                       std::shared_ptr<QVCallback> callback, std::shared_ptr<Thread> thread,
                                       std::shared_ptr<QVMucSharedFile>& sharedFile, QVError& error) {
    if (checkFileValid(localPath) != QVError::EM_NO_ERROR) {
        // Every way out of an upload reaches the completion, this one too.
        error.setErrorCode(QVError::FILE_INVALID, "");
        callbackFail(callback, thread, std::make_shared<QVError>(QVError::FILE_INVALID, ""));
        return;
    }
    if (refuseMuc(group, error)) {
        callbackFail(callback, thread, std::make_shared<QVError>(QVError::FILE_UPLOAD_FAILED, error.mDescription));
        return;
    }
    // The path is kept apart from the base URL because checkRetry needs it beside newBaseUrl when
    // an attempt has to be repeated.
    const std::string path = getUrlAppendMultiResource(mucPath(group, "/share_files?version=v3"));
    const std::string base = secretBaseUrl(error);
    if (base.empty()) {
        callbackFail(callback, thread, std::make_shared<QVError>(QVError::FILE_UPLOAD_FAILED, error.mDescription));
        return;
    }
    std::string url = base + path;
    ProgressRule progress(callback, thread);
    bool retry = false;
    int attempts = 0;
    int code = QVError::SERVER_UNKNOWN_ERROR;
    std::string description;
    // Taken once, before the first attempt, so every attempt is measured against the session in
    // which the upload began. A ticket taken inside the loop would belong to whatever session was
    // current by then. Without a gate the ticket is null and the check is skipped.
    const QVSessionGate::Ticket ticket = mGate ? mGate->ticket() : nullptr;
    do {
        progress.restart();
        std::string body;
        std::string newBaseUrl;
        QVVector<std::string> headers;
        // The token is read anew for each attempt, so a retry sends the one that is current at
        // that moment rather than the one that may just have been refused.
        headers.push_back("Authorization:" + mConfigManager->restToken(false));
        // The HTTP client refuses a name holding CR, LF or NUL.
        headers.push_back("filename:" + QVPathUtil::lastPathComponent(localPath));
        QVHttpRequest http(url, headers, localPath, kMucFileTransferTimeoutSec);
        const int64_t status = http.upload(body, [&progress](double total, double done) { progress(total, done); });
        QVLog::getInstance()->getLogStream() << "mucUploadSharedFile:: retCode: " << status;
        QVError stale;
        // Must come before the answer is handled, because processMucSharedFileUploadResponse
        // changes the group. The break also skips checkRetry, so a stale session ends the loop at
        // once.
        if (mGate && !mGate->check(ticket, stale, "mucUploadSharedFile")) {
            // The session ended during the upload: its group is not the next session's to change.
            code = stale.mErrorCode;
            break;
        }
        if (success(status)) {
            // A 2xx status alone is not success: an answer without a usable file entry turns into
            // SERVER_UNKNOWN_ERROR here.
            code = processMucSharedFileUploadResponse(group, body, sharedFile);
        } else {
            code = processGeneralRESTResponseError(static_cast<long>(status), body, retry, newBaseUrl, description);
        }
        // The loop itself never raises attempts; checkRetry receives it together with retry and
        // url, and the limit in the loop condition depends on the counting done there.
        checkRetry(retry, code, url, newBaseUrl, path, description, attempts);
    } while (retry && attempts < kMucRestMaxAttempts);
    if (code != QVError::EM_NO_ERROR) {
        callbackFail(callback, thread, std::make_shared<QVError>(QVError::FILE_UPLOAD_FAILED, description));
    }
    error.setErrorCode(code, description);
}

// Nothing is stored until the entry has been validated, so a rejected answer leaves both
// sharedFile and the group as they were. A failed parse leaves the fields at their initial values
// and ends in the same rejection.
int QVMucManager::processMucSharedFileUploadResponse(QVMucPrivate* group, const std::string& body,
                                                     std::shared_ptr<QVMucSharedFile>& sharedFile) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    std::string fileId;
    std::string fileName;
    uint64_t created = 0;
    uint64_t size = 0;
    if (data && data->IsObject()) {
        mucjson::readString(*data, ATTR_SHARE_FILE_ID, fileId);
        mucjson::readString(*data, ATTR_SHARE_FILE_NAME, fileName);
        mucjson::readUint64(*data, ATTR_SHARE_FILE_CREATE, created);
        mucjson::readUint64(*data, ATTR_SHARE_FILE_SIZE, size);
    }
    // The id, the name and a non-zero creation time are required. The size is not, so an entry
    // whose size is missing or 0 is still accepted.
    if (fileId.empty() || fileName.empty() || created == 0) {
        logRejected("processMucSharedFileUploadResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    // The owner is the logged-in user, since the uploader is the one making this call and no owner
    // is read from the answer. The caller and the group share the same object.
    sharedFile = std::make_shared<QVMucSharedFile>(fileId, fileName, loginUser(), created, size);
    group->addSharedFile(sharedFile);
    return QVError::EM_NO_ERROR;
}

void QVMucManager::fetchMucSharedFiles(QVMucPrivate* group, int pageNum, int pageSize,
                                       std::vector<std::shared_ptr<QVMucSharedFile>>& files, QVError& error) {
    if (refuseMuc(group, error)) return;
    Request r;
    r.logPrefix = "fetchMucSharedFiles:: ";
    r.path = getUrlAppendMultiResource(mucPath(group, "/share_files?version=v3"));
    if (pageNum > 0 && pageSize > 0) {
        r.path += "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
    }
    // The last argument decides between replacing and adding. Pages 0 and 1 start the list over,
    // so the group's files are replaced; from page 2 on the new files are added to those already
    // held.
    run(r, [&](const std::string& body) { return processFetchSharedFilesResponse(group, body, files, pageNum < 2); },
        error);
}

int QVMucManager::processFetchSharedFilesResponse(QVMucPrivate* group, const std::string& body,
                                                  std::vector<std::shared_ptr<QVMucSharedFile>>& files, bool replace) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray()) {
        logRejected("processFetchSharedFilesResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        // The counter rises for every element, skipped ones included, so at most
        // kMucMaxItemsPerAnswer elements are examined however many of them are usable.
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        if (!item.IsObject()) continue;
        std::string fileId;
        std::string fileName;
        std::string owner;
        uint64_t created = 0;
        uint64_t size = 0;
        mucjson::readString(item, ATTR_SHARE_FILE_ID, fileId);
        mucjson::readString(item, ATTR_SHARE_FILE_NAME, fileName);
        mucjson::readString(item, ATTR_SHARE_FILE_OWNER, owner);
        mucjson::readUint64(item, ATTR_SHARE_FILE_CREATE, created);
        mucjson::readUint64(item, ATTR_SHARE_FILE_SIZE, size);
        // Incomplete entries are skipped without failing the whole list. Unlike the upload answer,
        // an entry here must name its owner, because the files of a list can come from different
        // members.
        if (fileId.empty() || fileName.empty() || owner.empty() || created == 0) continue;
        files.push_back(std::make_shared<QVMucSharedFile>(fileId, fileName, owner, created, size));
    }
    // The group receives the whole files vector, including anything the caller had in it before
    // the call, so callers should pass an empty one if they want just this page stored.
    if (replace) {
        group->setSharedFiles(files);
    } else {
        group->addSharedFiles(files);
    }
    return QVError::EM_NO_ERROR;
}

// Data goes to a temporary file and is renamed to savePath only after a 2xx status, so an
// interrupted transfer does not leave partial data at savePath. As with uploads, error holds the
// detailed code and the callback gets FILE_DOWNLOAD_FAILED.
void QVMucManager::mucDownloadSharedFiles(QVMucPrivate* group, const std::string& fileId, const std::string& savePath,
                                          std::shared_ptr<QVCallback> callback, std::shared_ptr<Thread> thread,
                                          QVError& error) {
    if (refuseMuc(group, error) || refuseControl({&fileId}, error)) {
        callbackFail(callback, thread, std::make_shared<QVError>(QVError::FILE_DOWNLOAD_FAILED, error.mDescription));
        return;
    }
    const std::string path =
        getUrlAppendMultiResource(mucPath(group, "/share_files/" + encodeComponent(fileId) + "?version=v3"));
    const std::string base = secretBaseUrl(error);
    if (base.empty()) {
        callbackFail(callback, thread, std::make_shared<QVError>(QVError::FILE_DOWNLOAD_FAILED, error.mDescription));
        return;
    }
    std::string url = base + path;
    // Computed once, so all attempts write to the same temporary file instead of leaving one
    // behind for each attempt.
    const std::string temporary = temporaryPathFor(savePath);
    ProgressRule progress(callback, thread);
    bool retry = false;
    int attempts = 0;
    int code = QVError::SERVER_UNKNOWN_ERROR;
    std::string description;
    const QVSessionGate::Ticket ticket = mGate ? mGate->ticket() : nullptr;
    do {
        progress.restart();
        std::string newBaseUrl;
        QVVector<std::string> headers;
        headers.push_back("Authorization:" + mConfigManager->restToken(false));
        QVHttpRequest http(url, headers, temporary, kMucFileTransferTimeoutSec);
        const int64_t status = http.download([&progress](double total, double done) { progress(total, done); });
        QVLog::getInstance()->getLogStream() << "mucDownloadSharedFiles:: retCode: " << status;
        QVError stale;
        // Checked before the status is looked at, so even a complete download is discarded when
        // its session is over. The ticket dates from before the first attempt.
        if (mGate && !mGate->check(ticket, stale, "mucDownloadSharedFiles")) {
            // The session ended during the download: the save path may already be the next
            // session's, so nothing is moved into place and the partial data goes.
            std::remove(temporary.c_str());
            code = stale.mErrorCode;
            break;
        }
        if (success(status)) {
            if (QVPathUtil::renameFile(temporary, savePath)) {
                code = QVError::EM_NO_ERROR;
                // Success is reported only after the rename, so a listener that opens savePath
                // finds the finished file there.
                callbackSuccess(callback, thread);
            } else {
                // The data never reached the save path: a failure, and no temporary file is left.
                QVLog::getInstance()->getErrorLogStream() << "mucDownloadSharedFiles:: cannot move the file into place";
                std::remove(temporary.c_str());
                code = QVError::FILE_DOWNLOAD_FAILED;
                // The transfer itself worked and only the local move failed, so the flag is
                // cleared before checkRetry sees it.
                retry = false;
            }
        } else {
            // The body argument is empty because download returns only a status here; the error
            // has to be worked out from that status alone.
            code = processGeneralRESTResponseError(static_cast<long>(status), std::string(), retry, newBaseUrl,
                                                   description);
        }
        checkRetry(retry, code, url, newBaseUrl, path, description, attempts);
    } while (retry && attempts < kMucRestMaxAttempts);
    if (code != QVError::EM_NO_ERROR) {
        callbackFail(callback, thread, std::make_shared<QVError>(QVError::FILE_DOWNLOAD_FAILED, description));
    }
    error.setErrorCode(code, description);
}

void QVMucManager::mucDeleteSharedFile(QVMucPrivate* group, const std::string& fileId, QVError& error) {
    if (refuseMuc(group, error) || refuseControl({&fileId}, error)) return;
    Request r;
    r.logPrefix = "mucDeleteSharedFile:: ";
    r.method = "DELETE";
    r.path = getUrlAppendMultiResource(mucPath(group, "/share_files/" + encodeComponent(fileId) + "?version=v3"));
    // The plain fileId goes to the response handler, not the encoded form used in the path,
    // because it is compared with the id in the server's answer and then used to find the file in
    // the group.
    run(r, [&](const std::string& body) { return processMucSharedFileDeleteResponse(group, body, fileId); }, error);
}

int QVMucManager::processMucSharedFileDeleteResponse(QVMucPrivate* group, const std::string& body,
                                                     const std::string& fileId) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    std::string id;
    // The order matters: data is tested for null and for being an object before it is read. The
    // answer must repeat the requested id and carry a true result. If either is missing, the group
    // keeps its entry and the caller gets SERVER_UNKNOWN_ERROR, so the local list loses a file
    // only after a confirmed deletion.
    if (!data || !data->IsObject() || !mucjson::readString(*data, ATTR_SHARE_FILE_ID, id) || id != fileId ||
        !mucjson::isTrue(*data, ATTR_RESULT)) {
        logRejected("processMucSharedFileDeleteResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    group->removeSharedFile(fileId);
    return QVError::EM_NO_ERROR;
}

}  // namespace quorvel
