// Attachment transfer of the chat manager: uploads before a send, downloads of received
// attachments and thumbnails, and the local names of received files.
//
// Secrets stay where they belong: the bearer token goes only to a REST host of the server list
// (and over plain http only where the configuration allows secrets there), the share-secret of a
// file only to that REST host, and a remote path that is no http or https URL is refused.
// Received names come from the sender: every component is made a safe path component and the
// built path must lie inside the user's download folder before anything is created.

#include <algorithm>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>

#include <rapidjson/document.h>

#include "src/chat/qvchatconstants.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/http/qvhttprequest.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"
#include "src/utils/qvutil.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel {

namespace {

Logstream log() { return QVLog::getInstance()->getLogStream(); }
Logstream logError() { return QVLog::getInstance()->getErrorLogStream(); }

std::mutex gMoverLock;
QVChatManager::FileMover& gMover = *new QVChatManager::FileMover;  // never destroyed: transfers may run at exit
std::mutex gDownloadHookLock;
QVChatManager::DownloadHook& gDownloadHook = *new QVChatManager::DownloadHook;  // never destroyed

void downloadStep(const QVChatManager& manager, QVChatManager::DownloadStep step, const std::string& msgId,
                  bool thumbnail) {
    QVChatManager::DownloadHook hook;
    {
        std::lock_guard<std::mutex> g(gDownloadHookLock);
        hook = gDownloadHook;
    }
    if (hook) hook(manager, step, msgId, thumbnail);  // called without the lock: it may hold the step
}

bool isSuccess(int64_t status) { return status >= 200 && status <= 299; }

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

bool isHttpUrl(const std::string& url) {
    return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}

// Scheme, host and port of an absolute http(s) URL, lower-cased, the port always written.
std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    const std::string name = QVStringUtil::lowercaseString(url.substr(0, scheme));
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string::npos) return std::string();  // no user part
    rest = QVStringUtil::lowercaseString(rest);
    std::string host = rest;
    std::string port;
    const size_t close = rest.rfind(']');
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (port.empty()) port = name == "https" ? "443" : "80";
    return name + "://" + host + ":" + port;
}

// The file check before an upload: empty when the file may be sent, else the reason.
std::string checkFile(const std::string& path, bool strict) {
    if (path.empty()) return std::string();
    if (!QVPathUtil::isFileExist(path)) return path + " not exist";
    const int64_t size = QVPathUtil::fileSize(path);
    if (size <= 0) return path + " is empty";
    if (strict && size < chat::MIN_MEDIA_FILE_BYTES) return path + " is too small";
    return std::string();
}

bool isFileBody(const std::shared_ptr<QVMessageBody>& body) {
    if (!body) return false;
    switch (body->type()) {
        case QVMessageBody::IMAGE:
        case QVMessageBody::VIDEO:
        case QVMessageBody::VOICE:
        case QVMessageBody::FILE:
            return true;
        default:
            return false;
    }
}

// Whole percent of a transfer, reported only when it changed (the first report always goes).
// While the transfer runs, a total that is unknown (0) or already reached (an answer without a
// length reports its bytes so far as the total) reports nothing; 100 comes with the success.
class ProgressRule {
public:
    // The new percentage to report, or -1.
    int next(double total, double done) {
        if (!(total > 0) || !(done >= 0) || done >= total) return -1;
        const int percent = static_cast<int>(done * 100.0 / total);
        return take(percent < 0 ? 0 : percent > 100 ? 100 : percent);
    }
    // 100 when it was not reported yet, else -1.
    int finish() { return take(100); }

private:
    int take(int percent) {
        std::lock_guard<std::mutex> g(mLock);
        if (percent == mLast) return -1;
        mLast = percent;
        return percent;
    }

    std::mutex mLock;
    int mLast = -1;
};

// The last path component of a remote path (query and fragment left out).
std::string remoteName(const std::string& remotePath) {
    std::string path = remotePath;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}

// `path` with "." and ".." resolved and repeated "/" folded, without touching the disk.
std::string normalised(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = path.empty() || path[0] != '/' ? std::string() : std::string("/");
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

bool isInside(const std::string& path, const std::string& folder) {
    const std::string p = normalised(path);
    const std::string f = normalised(folder);
    return !f.empty() && p.size() > f.size() + 1 && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// Creates the folder and its missing parents (new ones 0700).
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    if (QVPathUtil::isDirectory(path)) return true;
    const std::string parent = QVPathUtil::filePath(path);
    if (!parent.empty() && !makeFolders(parent)) return false;
    QVPathUtil::makeDirectory(path);
    return QVPathUtil::isDirectory(path);
}

// The n-th variant of a path: "(n)" before the extension of its last component.
std::string variantOf(const std::string& path, int n) {
    if (n == 0) return path;
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    const bool hasDot = dot != std::string::npos && dot > nameStart;
    const std::string head = hasDot ? path.substr(0, dot) : path;
    const std::string tail = hasDot ? path.substr(dot) : std::string();
    return head + "(" + std::to_string(n) + ")" + tail;
}

// Creates a fresh temporary file "tmp_<name>" (or a free variant of it) beside `localPath`,
// atomically: two downloads never share one. Empty when none could be made.
std::string createTemporary(const std::string& localPath) {
    const std::string folder = QVPathUtil::filePath(localPath);
    if (folder.empty() || !makeFolders(folder)) return std::string();
    const std::string base = folder + "/tmp_" + QVPathUtil::lastPathComponent(localPath);
    for (int n = 0; n < chat::MAX_NAME_VARIANTS; ++n) {
        const std::string candidate = variantOf(base, n);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return std::string();
    }
    return std::string();
}

// Moves the finished download to `localPath`, or to its first free variant; never replaces a
// file. The path written, or empty when the move failed.
std::string moveIntoPlace(const std::string& temporary, const std::string& localPath) {
    QVChatManager::FileMover mover;
    {
        std::lock_guard<std::mutex> g(gMoverLock);
        mover = gMover;
    }
    for (int n = 0; n < chat::MAX_NAME_VARIANTS; ++n) {
        const std::string candidate = variantOf(localPath, n);
        if (mover) {
            if (QVPathUtil::isFileExist(candidate)) continue;
            return mover(temporary, candidate) ? candidate : std::string();
        }
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::string();
        // A file system without the no-replace form: test, then rename.
        if (QVPathUtil::isFileExist(candidate)) continue;
        return QVPathUtil::renameFile(temporary, candidate) ? candidate : std::string();
    }
    return std::string();
}

void removeTemporary(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

// The status of a body's file, or of its thumbnail.
int downloadStatusOf(const std::shared_ptr<QVMessageBody>& body, bool thumbnail) {
    if (thumbnail && body->type() == QVMessageBody::IMAGE) {
        return std::static_pointer_cast<QVImageMessageBody>(body)->thumbnailDownloadStatus();
    }
    if (thumbnail && body->type() == QVMessageBody::VIDEO) {
        return std::static_pointer_cast<QVVideoMessageBody>(body)->thumbnailDownloadStatus();
    }
    return std::static_pointer_cast<QVFileMessageBody>(body)->downloadStatus();
}

}  // namespace

// Files one transfer with its manager for as long as it runs; a transfer filed under an ended
// login is cancelled at once.
class QVTransferRegistration {
public:
    QVTransferRegistration(QVChatManager& manager, QVHttpRequest& request, uint64_t generation)
        : mManager(manager), mRequest(request) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> g(mManager.mTransferLock);
            mManager.mTransfers.insert(&mRequest);
            ended = !mManager.isCurrentLogin(generation);
        }
        if (ended) mRequest.cancel();
    }
    ~QVTransferRegistration() {
        std::lock_guard<std::mutex> g(mManager.mTransferLock);
        mManager.mTransfers.erase(&mRequest);
    }
    QVTransferRegistration(const QVTransferRegistration&) = delete;
    QVTransferRegistration& operator=(const QVTransferRegistration&) = delete;

private:
    QVChatManager& mManager;
    QVHttpRequest& mRequest;
};

void QVChatManager::cancelTransfers() {
    std::lock_guard<std::mutex> g(mTransferLock);
    for (QVHttpRequest* request : mTransfers) request->cancel();
}

void QVChatManager::setFileMoverForTesting(FileMover mover) {
    std::lock_guard<std::mutex> g(gMoverLock);
    gMover = std::move(mover);
}

void QVChatManager::setDownloadHookForTesting(DownloadHook hook) {
    std::lock_guard<std::mutex> g(gDownloadHookLock);
    gDownloadHook = std::move(hook);
}

// --- bodies ---

bool QVChatManager::attachmentLocalPathFromBody(const std::shared_ptr<QVMessageBody>& body, std::string& localPath,
                                                std::string& thumbnailLocalPath) {
    if (!isFileBody(body)) return false;
    localPath = std::static_pointer_cast<QVFileMessageBody>(body)->localPath();
    if (body->type() == QVMessageBody::VIDEO) {
        thumbnailLocalPath = std::static_pointer_cast<QVVideoMessageBody>(body)->thumbnailLocalPath();
    }
    return true;
}

QVChatManager::AttachmentDownloadParam QVChatManager::attachmentDownloadParamFromBody(
    const std::shared_ptr<QVMessageBody>& body, bool thumbnail) {
    AttachmentDownloadParam param;
    if (!isFileBody(body)) return param;
    auto file = std::static_pointer_cast<QVFileMessageBody>(body);
    const bool useThumbnail = thumbnail && (body->type() == QVMessageBody::IMAGE || body->type() == QVMessageBody::VIDEO);
    if (thumbnail && body->type() == QVMessageBody::FILE) return param;  // a file has no thumbnail
    if (!useThumbnail) {
        param.url = file->remotePath();
        param.secret = file->secretKey();
        param.localPath = file->localPath();
        param.length = file->fileLength();
    } else if (body->type() == QVMessageBody::IMAGE) {
        auto image = std::static_pointer_cast<QVImageMessageBody>(body);
        param.url = image->thumbnailRemotePath();
        param.secret = image->thumbnailSecretKey();
        param.localPath = image->thumbnailLocalPath();
    } else {
        auto video = std::static_pointer_cast<QVVideoMessageBody>(body);
        param.url = video->thumbnailRemotePath();
        param.secret = video->thumbnailSecretKey();
        param.localPath = video->thumbnailLocalPath();
    }
    return param;
}

void QVChatManager::updateMessageBodyDownloadStatus(const std::shared_ptr<QVMessageBody>& body, int status,
                                                    bool thumbnail) {
    if (!isFileBody(body)) return;
    const auto value = static_cast<QVFileMessageBody::QVDownloadStatus>(status);
    if (thumbnail && body->type() == QVMessageBody::IMAGE) {
        std::static_pointer_cast<QVImageMessageBody>(body)->setThumbnailDownloadStatus(value);
    } else if (thumbnail && body->type() == QVMessageBody::VIDEO) {
        std::static_pointer_cast<QVVideoMessageBody>(body)->setThumbnailDownloadStatus(value);
    } else {
        std::static_pointer_cast<QVFileMessageBody>(body)->setDownloadStatus(value);
    }
}

void QVChatManager::updateMessageBodyDownloadPath(const std::shared_ptr<QVMessageBody>& body, const std::string& path,
                                                  bool thumbnail) {
    if (!isFileBody(body)) return;
    if (thumbnail && body->type() == QVMessageBody::IMAGE) {
        std::static_pointer_cast<QVImageMessageBody>(body)->setThumbnailLocalPath(path);
    } else if (thumbnail && body->type() == QVMessageBody::VIDEO) {
        std::static_pointer_cast<QVVideoMessageBody>(body)->setThumbnailLocalPath(path);
    } else {
        std::static_pointer_cast<QVFileMessageBody>(body)->setLocalPath(path);
    }
}

// --- upload ---

bool QVChatManager::uploadAttachments(const MessagePtr& message, bool retryFollows, bool& fileInvalid,
                                     std::shared_ptr<QVError>& failure) {
    fileInvalid = false;
    // Uploads of a login that ended meanwhile are cancelled and report nothing.
    const uint64_t generation = currentLogin();
    // Every attachment must reach the server: the first that does not ends the upload.
    auto fail = [&](const std::string& description) {
        if (!retryFollows && isCurrentLogin(generation)) {
            message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
            failure = std::make_shared<QVError>(QVError::FILE_UPLOAD_FAILED, description);
        }
        return false;
    };
    for (const auto& body : message->bodies()) {
        std::string localPath;
        std::string thumbnailPath;
        if (!attachmentLocalPathFromBody(body, localPath, thumbnailPath)) continue;
        const bool strict = body->type() == QVMessageBody::VIDEO || body->type() == QVMessageBody::VOICE;
        std::string invalid = checkFile(thumbnailPath, false);
        if (invalid.empty()) invalid = checkFile(localPath, strict);
        if (!invalid.empty()) {
            fileInvalid = true;
            log() << "uploadAttachments failed, file is invalid: " << invalid;
            message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
            // Reported with the send's end, once (never retried).
            failure = std::make_shared<QVError>(QVError::FILE_INVALID, invalid);
            return false;
        }
        std::string remotePath;
        std::string secret;
        std::string description;
        if (!thumbnailPath.empty()) {
            if (!uploadFile(message, thumbnailPath, std::string(), true, generation, remotePath, secret, description)) {
                return fail(description);
            }
            auto video = std::static_pointer_cast<QVVideoMessageBody>(body);
            video->setThumbnailRemotePath(remotePath);
            video->setThumbnailSecretKey(secret);
        }
        if (!localPath.empty()) {
            auto file = std::static_pointer_cast<QVFileMessageBody>(body);
            if (!uploadFile(message, localPath, file->displayName(), false, generation, remotePath, secret, description)) {
                return fail(description);
            }
            file->setSecretKey(secret);
            file->setRemotePath(remotePath);
        }
    }
    return true;
}

bool QVChatManager::uploadFile(const MessagePtr& message, const std::string& path, const std::string& fileName,
                               bool thumbnail, uint64_t generation, std::string& remotePath, std::string& secret,
                               std::string& description) {
    description.clear();
    if (!mConfigManager) return false;
    // The token goes only to a REST host of the server list that may carry it.
    const std::string base = mConfigManager->passwordRequestBaseUrl(false);
    if (base.empty()) {
        logError() << "uploadAttachments failed: no REST host that may carry the token";
        return false;
    }
    std::string url = base + "/chatfiles";
    std::string authorization = "Authorization:" + mConfigManager->restToken(false);
    ProgressRule progress;
    auto callback = message->callback();
    for (int request = 1; request <= chat::TRANSFER_REQUESTS; ++request) {
        QVVector<std::string> headers;
        headers.push_back(authorization);
        QVHttpRequest http(url, headers, path, fileName, chat::TRANSFER_TIMEOUT_SECONDS);
        QVTransferRegistration registration(*this, http, generation);
        std::string answer;
        const int64_t status = http.upload(answer, [&](double total, double done) {
            if (thumbnail) return;
            const int percent = progress.next(total, done);
            if (percent < 0) return;
            message->setProgress(static_cast<float>(percent));
            callbackProgress(callback, message, percent);
        });
        if (isSuccess(status)) {
            rapidjson::Document doc;
            const bool parsed = json::parseDocument(doc, answer);
            const rapidjson::Document& d = doc;
            if (!parsed || !d.IsObject()) return false;
            const auto uri = d.FindMember(chat::UPLOAD_ATTR_URI);
            const auto entities = d.FindMember(chat::UPLOAD_ATTR_ENTITIES);
            if (uri == d.MemberEnd() || !uri->value.IsString() || entities == d.MemberEnd() ||
                !entities->value.IsArray() || entities->value.Empty() || !entities->value[0].IsObject()) {
                return false;
            }
            const auto& first = entities->value[0];
            const auto uuid = first.FindMember(chat::UPLOAD_ATTR_UUID);
            const auto share = first.FindMember(chat::UPLOAD_ATTR_SHARESECRET);
            if (uuid == first.MemberEnd() || !uuid->value.IsString() || share == first.MemberEnd() ||
                !share->value.IsString()) {
                return false;
            }
            if (!thumbnail) {
                const int percent = progress.finish();
                if (percent >= 0) {
                    message->setProgress(static_cast<float>(percent));
                    callbackProgress(callback, message, percent);
                }
            }
            remotePath = std::string(uri->value.GetString(), uri->value.GetStringLength()) + "/" +
                         std::string(uuid->value.GetString(), uuid->value.GetStringLength());
            secret.assign(share->value.GetString(), share->value.GetStringLength());
            return true;
        }
        log() << (thumbnail ? "uploadAttachments thumbnail failed: " : "uploadAttachments failed: ") << status;
        const bool first = request == 1;
        if (status == -2 || status == -3 || status == -4) {
            description = http.getErrorDesc();
            return false;
        }
        if (status == 401) {
            if (!first) return false;
            authorization = "Authorization:" + mConfigManager->restToken(true);
            continue;
        }
        if (status == -5) {
            description = http.getErrorDesc();
            if (!first) return false;
            const std::string next = mConfigManager->passwordRequestBaseUrl(true);
            if (next.empty()) return false;
            url = next + "/chatfiles";
            continue;
        }
        if (status == -6) {
            description = http.getErrorDesc();
            if (!first) return false;
            continue;
        }
        return false;
    }
    return false;
}

// --- download ---

bool QVChatManager::stillLoggedIn(const std::string& user, uint64_t generation) const {
    return isLoginUser(user) && isCurrentLogin(generation);
}

// Decided under the lock the completing login takes to queue what is owed, so that a download
// put off for a login in progress is either run now or found there.
bool QVChatManager::oweAutomaticDownload(const MessagePtr& message, bool notify) {
    std::lock_guard<std::mutex> g(mOwedDownloadsLock);
    if (!mSessionManager || mSessionManager->loginState() != 1) return false;
    mOwedDownloads.push_back({mSessionManager->currentUser(), message, notify, currentLogin()});
    return true;
}

void QVChatManager::queueOwedDownloads() {
    std::vector<OwedDownload> owed;
    {
        std::lock_guard<std::mutex> g(mOwedDownloadsLock);
        owed.swap(mOwedDownloads);
    }
    // Only the user now logged in owes them: a login that failed left its user's behind.
    const std::string user = mSessionManager ? mSessionManager->currentUser() : std::string();
    size_t queued = 0;
    for (auto& download : owed) {
        if (download.user != user || !isCurrentLogin(download.login) || !mThumbnailQueue) continue;
        ++queued;
        queueForLogin(mThumbnailQueue, [this, message = std::move(download.message), notify = download.notify] {
            downloadAttachments(message, true, notify, nullptr, true);
        });
    }
    if (queued > 0) log() << "login completed: " << queued << " automatic downloads it put off are queued";
}

// A request's completion goes with the request: other operations on the message (a send, the
// receive road's automatic download, another request) carry their own.
void QVChatManager::downloadMessageThumbnail(MessagePtr message, std::shared_ptr<QVCallback> callback) {
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (!message || !configs || !configs->isAutoTransferMessageAttachments.load() || !mThumbnailQueue) return;
    queueDownload(mThumbnailQueue, message, true, std::move(callback));
}

void QVChatManager::downloadMessageAttachments(MessagePtr message, std::shared_ptr<QVCallback> callback) {
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (!message || !configs || !configs->isAutoTransferMessageAttachments.load() || !mDownloadQueue) return;
    queueDownload(mDownloadQueue, message, false, std::move(callback));
}

void QVChatManager::queueDownload(const std::shared_ptr<QVTaskQueue>& queue, const MessagePtr& message,
                                  bool thumbnail, std::shared_ptr<QVCallback> callback) {
    // A task still queued at logout does nothing for the next user; its request hears that its
    // login ended, as a send's does.
    queue->addTask([this, login = currentLogin(), message, thumbnail, callback = std::move(callback)] {
        if (isCurrentLogin(login)) {
            downloadAttachments(message, thumbnail, true, callback);
        } else if (callback) {
            reportDownloadOutcome(callback, message, std::make_shared<QVError>(QVError::USER_NOT_LOGIN, ""), login);
        }
    });
}

void QVChatManager::reportDownloadOutcome(const std::shared_ptr<QVCallback>& callback, const MessagePtr& message,
                                          std::shared_ptr<QVError> error, uint64_t login) {
    auto reported = error ? error : std::make_shared<QVError>(0, "");
    if (!callback) {
        postEvent(login, [message, reported](QVChatManagerListener* l) {
            l->onMessageAttachmentsStatusChanged(message, reported);
        });
        return;
    }
    if (!mCallbackThread) return;
    mCallbackThread->executeTask([gate = mGate, set = mListeners, login, callback, message, error, reported] {
        std::lock_guard<std::mutex> g(gate->running);
        if (gate->gone) return;
        if (error ? callback->onFail(error) : callback->onSuccess()) return;
        if (gate->login.load() != login) return;
        walkListeners(*set, [&](QVChatManagerListener* l) { l->onMessageAttachmentsStatusChanged(message, reported); });
    });
}

void QVChatManager::downloadAttachments(const MessagePtr& message, bool thumbnail, bool notify,
                                        std::shared_ptr<QVCallback> callback, bool automatic) {
    if (!message) return;
    log() << "downloadAttachments: " << message->msgId() << " isThumbnail: " << (thumbnail ? 1 : 0);
    const std::string msgId = message->msgId();
    downloadStep(*this, DownloadStep::STARTING, msgId, thumbnail);
    if (automatic && oweAutomaticDownload(message, notify)) {
        downloadStep(*this, DownloadStep::ENDED, msgId, thumbnail);
        return;
    }
    const std::string user = mConfigManager ? mConfigManager->userName() : std::string();
    const uint64_t generation = currentLogin();
    const auto bodies = message->bodies();
    bool ended = false;
    for (size_t i = 0; i < bodies.size() && !ended; ++i) {
        ended = !stillLoggedIn(user, generation) ||
                !downloadBody(message, bodies[i], i, thumbnail, notify, callback, automatic, user, generation);
    }
    if (ended) {
        // The end of the login ended the request: its completion hears so (the listeners belong
        // to that login and hear nothing), and the store, the ended login's, is not written.
        if (notify && callback) {
            reportDownloadOutcome(callback, message, std::make_shared<QVError>(QVError::USER_NOT_LOGIN, ""),
                                  generation);
        }
    } else if (stillLoggedIn(user, generation) && mDatabase) {
        mDatabase->updateMessage(message);
    }
    downloadStep(*this, DownloadStep::ENDED, msgId, thumbnail);
}

bool QVChatManager::downloadBody(const MessagePtr& message, const std::shared_ptr<QVMessageBody>& body, size_t index,
                                 bool thumbnail, bool notify, const std::shared_ptr<QVCallback>& callback,
                                 bool automatic, const std::string& user, uint64_t generation) {
    // One download of a file at a time: a second request waits for the first and is told its
    // outcome. A voice body has no thumbnail: a thumbnail request fetches its file.
    const int type = body ? body->type() : -1;
    const bool ofThumbnail = thumbnail && (type == QVMessageBody::IMAGE || type == QVMessageBody::VIDEO);
    const bool ofFile = !thumbnail || type == QVMessageBody::VOICE;
    const std::string key = message->msgId() + "/" + std::to_string(index) + (ofFile ? "/file" : "/thumbnail");
    AttachmentDownloadParam param = attachmentDownloadParamFromBody(body, thumbnail);
    bool downloaded = false;
    {
        std::lock_guard<std::mutex> g(mDownloadsLock);
        // A download sets its status before it leaves the list: read under the list's lock, a
        // finished one is seen as finished.
        if (mActiveDownloads.count(key) == 0 && !param.localPath.empty() &&
            downloadStatusOf(body, ofThumbnail) == QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED &&
            QVPathUtil::isFileExist(param.localPath)) {
            downloaded = true;
        } else {
            auto [entry, added] = mActiveDownloads.try_emplace(key);
            if (!added) {
                log() << "downloadAttachments: " << key << " is being downloaded already";
                if (notify) entry->second.push_back({callback, message, body});
                return true;
            }
        }
    }
    if (downloaded) {
        // The file is there and its status says so: nothing is fetched. The automatic download
        // leaves it alone; a request completes with it at once.
        log() << "downloadAttachments: " << key << " was downloaded already";
        if (notify && !automatic) reportDownloadOutcome(callback, message, nullptr, generation);
        return true;
    }
    // Ends the entry and tells the requests that waited for it what came of the download, their
    // own message objects reading the status and the file it left first. When the end of the
    // login ended it, they hear 201, as the first request does.
    struct Release {
        QVChatManager& chat;
        const std::string& key;
        const MessagePtr& message;
        const std::shared_ptr<QVMessageBody>& body;
        bool ofThumbnail;
        uint64_t generation;
        const std::shared_ptr<QVCallback>& told;  // the first request's callback (told already when notify)
        bool notify;
        std::optional<std::shared_ptr<QVError>> outcome;  // null error: success
        std::string written;                               // the file written, on success
        ~Release() {
            std::vector<DownloadWaiter> waiters;
            {
                std::lock_guard<std::mutex> g(chat.mDownloadsLock);
                auto entry = chat.mActiveDownloads.find(key);
                if (entry != chat.mActiveDownloads.end()) {
                    waiters = std::move(entry->second);
                    chat.mActiveDownloads.erase(entry);
                }
            }
            if (!outcome) return;
            for (const auto& waiter : waiters) {
                if (waiter.body && waiter.body != body) {
                    if (!*outcome) chat.updateMessageBodyDownloadPath(waiter.body, written, ofThumbnail);
                    chat.updateMessageBodyDownloadStatus(waiter.body,
                                                         *outcome ? QVFileMessageBody::DOWNLOAD_STATUS_FAILED
                                                                  : QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED,
                                                         ofThumbnail);
                }
                // The first request's callback (or, when it had none, the listeners) heard of it
                // already; a waiting request of the listeners' hears of it when the first one
                // had a completion of its own.
                if (notify && waiter.callback == told) continue;
                chat.reportDownloadOutcome(waiter.callback, waiter.message ? waiter.message : message, *outcome,
                                           generation);
            }
        }
    } release{*this, key, message, body, ofThumbnail, generation, callback, notify, std::nullopt, std::string()};
    // The end of the login ended the download: the body no longer reads downloading (the row,
    // the ended login's, is not written), and the caller tells the request.
    bool reported = true;
    auto endedByLogout = [&] {
        updateMessageBodyDownloadStatus(body, QVFileMessageBody::DOWNLOAD_STATUS_FAILED, thumbnail);
        release.outcome = std::make_shared<QVError>(QVError::USER_NOT_LOGIN, "");
        reported = false;
    };
    auto fail = [&](const std::string& description) {
        if (!stillLoggedIn(user, generation)) return endedByLogout();
        updateMessageBodyDownloadStatus(body, QVFileMessageBody::DOWNLOAD_STATUS_FAILED, thumbnail);
        auto error = std::make_shared<QVError>(QVError::FILE_DOWNLOAD_FAILED, description);
        release.outcome = error;
        if (notify) reportDownloadOutcome(callback, message, error, generation);
    };

    updateMessageBodyDownloadStatus(body, QVFileMessageBody::DOWNLOAD_STATUS_DOWNLOADING, thumbnail);
    if (notify && !callback) callbackMessageAttachmentsStatusChanged(message, std::make_shared<QVError>(0, ""));

    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    std::string url = param.url;
    const size_t scheme = url.find("://");
    if (configs && configs->isAutoTransferMessageAttachments.load() && scheme != std::string::npos) {
        // The file is fetched from the current REST host, whatever host the sender named.
        const size_t pathStart = url.find('/', scheme + 3);
        url = mConfigManager->restBaseUrl(false, false) + (pathStart == std::string::npos ? "" : url.substr(pathStart));
    }
    if (param.url.empty() || param.localPath.empty()) {
        fail(std::string());
        return reported;
    }
    if (!isHttpUrl(param.url) || !isHttpUrl(url)) {
        logError() << "downloadAttachments: the remote path of " << message->msgId() << " is no http or https URL";
        fail(std::string());
        return reported;
    }
    if (configs && !configs->usingHttps.load() && startsWithNoCase(url, "https")) {
        log() << "downloadAttachments: https is turned off, the file is fetched over plain http";
        url = "http" + url.substr(5);
    }
    // The token and the file's secret go only to a REST host of the server list.
    bool restHost = false;
    const std::string origin = originOf(url);
    if (!origin.empty() && mConfigManager) {
        if (origin == originOf(mConfigManager->restBaseUrl(false, false))) restHost = true;
        auto dns = mConfigManager->getDNSManager();
        if (!restHost && dns) {
            for (const auto& host : dns->hosts(QVDNSManager::HOST_REST).snapshot()) {
                if (originOf(host.toUrl()) == origin) restHost = true;
            }
        }
    }
    if (!restHost || !mConfigManager->plainHttpAllowedForSecrets(url)) {
        logError() << "downloadAttachments: " << message->msgId()
                   << (restHost ? ": plain http to this host may not carry the token" : ": not a REST host of the server list");
        fail(std::string());
        return reported;
    }

    // Whether the message has a row now: one deleted while its file comes keeps no file. One
    // whose row was deleted before (the message, or its conversation) gets none: only a message
    // that was never stored is downloaded without a row.
    const bool stored = mDatabase && mDatabase->isMessageAlreadyExist(message->msgId());
    auto deleted = [&] {
        return mDatabase && !mDatabase->isMessageAlreadyExist(message->msgId()) &&
               (stored || mDatabase->wasRemoved(message));
    };
    if (deleted()) {
        logError() << "downloadAttachments failed: " << message->msgId() << " was deleted before its download";
        fail("The message was deleted");
        return reported;
    }
    const std::string temporary = createTemporary(param.localPath);
    if (temporary.empty()) {
        logError() << "downloadAttachments: no temporary file beside the local path of " << message->msgId();
        fail(std::string());
        return reported;
    }
    std::string authorization = "Authorization:" + mConfigManager->restToken(false);
    ProgressRule progress;
    for (int request = 1; request <= chat::TRANSFER_REQUESTS; ++request) {
        QVVector<std::string> headers;
        headers.push_back(authorization);
        if (thumbnail && body->type() == QVMessageBody::IMAGE) headers.push_back("thumbnail:true");
        headers.push_back("share-secret:" + param.secret);
        QVHttpRequest http(url, headers, temporary, chat::TRANSFER_TIMEOUT_SECONDS);
        // More bytes than the sender announced is not the file it sent.
        http.maxBytes = param.length;
        QVTransferRegistration registration(*this, http, generation);
        const int64_t status = http.download([&](double total, double done) {
            if (!notify) return;
            const int percent = progress.next(total, done);
            if (percent < 0) return;
            message->setProgress(static_cast<float>(percent));
            callbackProgress(callback, message, percent);
        });
        if (!stillLoggedIn(user, generation)) {
            removeTemporary(temporary);
            endedByLogout();
            return reported;
        }
        if (isSuccess(status)) {
            const std::string written = moveIntoPlace(temporary, param.localPath);
            if (written.empty()) {
                logError() << "downloadAttachments failed: the file of " << message->msgId() << " could not be moved into place";
                removeTemporary(temporary);
                fail(std::string());
                return reported;
            }
            // Read after the file is in place: a deletion after this read removes the file it names.
            if (deleted()) {
                logError() << "downloadAttachments failed: " << message->msgId() << " was deleted while its file came";
                ::unlink(written.c_str());
                fail("The message was deleted");
                return reported;
            }
            updateMessageBodyDownloadStatus(body, QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED, thumbnail);
            release.outcome = std::shared_ptr<QVError>();
            release.written = written;
            // The body always names the file that was written.
            if (written != param.localPath) updateMessageBodyDownloadPath(body, written, thumbnail);
            if (notify) {
                const int percent = progress.finish();
                if (percent >= 0) {
                    message->setProgress(static_cast<float>(percent));
                    callbackProgress(callback, message, percent);
                }
                reportDownloadOutcome(callback, message, nullptr, generation);
                if (written != param.localPath) {
                    callbackMessageAttachmentsStatusChanged(message, std::make_shared<QVError>(0, ""));
                }
            }
            return reported;
        }
        log() << "downloadAttachments failed, error = " << status;
        if (status == 401 && request == 1) {
            authorization = "Authorization:" + mConfigManager->restToken(true);
            continue;
        }
        removeTemporary(temporary);
        fail(http.getErrorDesc());
        return reported;
    }
    removeTemporary(temporary);
    fail(std::string());
    return reported;
}

// --- names of received attachments ---

void QVChatManager::updateMessageLocalPath(const MessagePtr& message) { updateMessageLocalPath(message, nullptr); }

void QVChatManager::updateMessageLocalPath(const MessagePtr& message, AttachmentFolders* folders) {
    if (!message || !mConfigManager) return;
    // Only names are given here: the folder is made when a file is stored in it (a download
    // makes the folders of its temporary file), so receiving a message creates no folder.
    const auto bodies = message->bodies();
    if (std::none_of(bodies.begin(), bodies.end(), [](const auto& body) { return isFileBody(body); })) return;
    auto paths = mConfigManager->pathUtil();
    if (!paths) return;
    const std::string conversationId = message->conversationId();
    std::string folder;
    if (folders) {
        auto made = folders->find(conversationId);
        if (made != folders->end()) folder = made->second;
    }
    if (folder.empty()) {
        folder = paths->conversationAttachmentsFolder(mConfigManager->userName(), conversationId);
        const std::string userFolder = QVPathUtil::filePath(folder);
        // Built from safe components, the folder lies below the user's folder; checked all the
        // same before a path in it is handed out.
        if (!isInside(folder, userFolder) || !isInside(userFolder, paths->downloadPath())) {
            logError() << "updateMessageLocalPath: the attachment folder of " << message->msgId()
                       << " is outside the user's folder";
            return;
        }
        if (folders) folders->emplace(conversationId, folder);
    }
    for (const auto& body : message->bodies()) {
        if (!isFileBody(body)) continue;
        auto file = std::static_pointer_cast<QVFileMessageBody>(body);
        const std::string remote = remoteName(file->remotePath());
        const std::string name = QVPathUtil::escapedComponent(remote, "attachment") + QVPathUtil::safeExtension(file->displayName());
        const std::string localPath = folder + "/" + name;
        if (isInside(localPath, folder)) file->setLocalPath(localPath);
        std::string thumbnailRemote;
        if (body->type() == QVMessageBody::IMAGE) {
            thumbnailRemote = std::static_pointer_cast<QVImageMessageBody>(body)->thumbnailRemotePath();
        } else if (body->type() == QVMessageBody::VIDEO) {
            thumbnailRemote = std::static_pointer_cast<QVVideoMessageBody>(body)->thumbnailRemotePath();
        } else {
            continue;
        }
        if (thumbnailRemote.empty()) continue;
        std::string thumbnailName = QVPathUtil::escapedComponent(remoteName(thumbnailRemote), "thumbnail");
        if (remoteName(thumbnailRemote) == remote) thumbnailName = "thumb_" + thumbnailName;
        const std::string thumbnailPath = folder + "/" + thumbnailName;
        if (!isInside(thumbnailPath, folder)) continue;
        if (body->type() == QVMessageBody::IMAGE) {
            std::static_pointer_cast<QVImageMessageBody>(body)->setThumbnailLocalPath(thumbnailPath);
        } else {
            std::static_pointer_cast<QVVideoMessageBody>(body)->setThumbnailLocalPath(thumbnailPath);
        }
    }
}

}  // namespace quorvel
