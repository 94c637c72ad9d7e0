#include "api/Helper/QVWaitingTask.h"
#include "api/Helper/MulticastDelegate/QVSessionBinding.h"
#include "api/ChatManager/QVChatManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "api/ChatManager/QVChatManagerListener.h"
#include "api/ChatManager/QVConversationSeam.h"
#include "api/ChatManager/QVImageFile.h"
#include "api/ChatManager/QVMessageSeam.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/Util/QVImageUtil.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qvcallback.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvresult.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

// The older forms are defined here; only their callers are warned.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using quorvel::QVChatManagerInterface;
using quorvel::QVPathUtil;
using quorvel::platform::DispatchQueue;

namespace {

using CoreMessage = std::shared_ptr<quorvel::QVMessage>;
using CoreConversation = std::shared_ptr<quorvel::QVConversation>;

std::shared_ptr<QVError> invalidMessage() { return QVError::errorWithDescription("Invalid message", 500); }
std::shared_ptr<QVError> messageInvalid() { return QVError::errorWithDescription("Message invalid", 500); }
std::shared_ptr<QVError> notLogin() { return QVError::errorWithDescription("Not login", 201); }
std::shared_ptr<QVError> userNotLogin() { return QVError::errorWithDescription("User not login", 201); }
std::shared_ptr<QVError> databaseFailed() { return QVError::errorWithDescription("Database operation failed", 3); }

quorvel::Logstream logWarning() { return quorvel::QVLog::getInstance()->getWarningLogStream(); }

void setError(std::shared_ptr<QVError>* out, std::shared_ptr<QVError> error) {
    if (out) *out = std::move(error);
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

// The file a body names, when staging may move it: its normalised path lies directly in the
// buffer folder and is a regular file (a symbolic link is not followed). Empty otherwise.
std::string stageableSource(const std::string& localPath, const std::string& bufferFolder) {
    if (localPath.empty() || bufferFolder.empty()) return std::string();
    const std::string path = normalised(localPath);
    const std::string buffer = normalised(bufferFolder);
    if (buffer.empty() || QVPathUtil::filePath(path) != buffer) return std::string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
    return path;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Moves a file without replacing anything at the destination.
bool moveFile(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename.
    if (exists(to)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Takes the name for a file about to be written: false when something is there already.
bool reserve(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The destination with its extension replaced by ".jpg" (added when the name has none).
std::string jpegPathFor(const std::string& destination) {
    const size_t dot = destination.rfind('.');
    if (dot != std::string::npos && destination.find('/', dot) == std::string::npos) {
        return destination.substr(0, dot) + ".jpg";
    }
    return destination;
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

// Moves one buffer file (main file of a non-picture body, or a thumbnail) into the folder;
// the new path, or empty when it stays where it is.
std::string stageFile(const std::string& localPath, const std::string& folder, const std::string& buffer) {
    const std::string source = stageableSource(localPath, buffer);
    if (source.empty()) return std::string();
    const std::string destination = folder + "/" + QVPathUtil::lastPathComponent(source);
    if (destination == source || exists(destination)) return std::string();
    return moveFile(source, destination) ? destination : std::string();
}

std::vector<CoreConversation> coreConversations(const IQVChatManager::ConversationList& conversations) {
    std::vector<CoreConversation> cores;
    for (const auto& conversation : conversations) {
        if (!conversation) continue;
        if (auto core = qvsdk::QVConversationSeam::core(*conversation)) cores.push_back(std::move(core));
    }
    return cores;
}

std::vector<CoreMessage> coreMessages(const IQVChatManager::MessageList& messages) {
    std::vector<CoreMessage> cores;
    for (const auto& message : messages) {
        if (!message) continue;
        if (auto core = qvsdk::QVMessageSeam::getCoreMessage(*message)) cores.push_back(std::move(core));
    }
    return cores;
}

IQVChatManager::ConversationList wrap(const std::vector<CoreConversation>& conversations,
                                      const std::function<std::shared_ptr<QVConversation>(CoreConversation)>& make) {
    IQVChatManager::ConversationList list;
    list.reserve(conversations.size());
    for (const auto& conversation : conversations) {
        if (conversation) list.push_back(make(conversation));
    }
    return list;
}

void onMain(std::function<void()> task) { DispatchQueue::main()->async(std::move(task)); }

// Runs `task` on the global queue: at once, or, while the automatic login of start-up runs (the
// user reads as logged in before the core has a login), once that login has returned; with the
// error that ended that login when it did not return.
void whenLoginReturned(const QVChatManager& manager, std::function<void(std::shared_ptr<QVError>)> task) {
    qvsdk::QVManagerSeam::whenLoginReturned(manager, std::move(task));
}

}  // namespace

// --- construction and lifetime ---

// A core message carries one completion object: while one send of it is under way, another is
// refused (it would replace the first one's completion and deliver the message twice). A send ends
// when the core reports its outcome, when its login ends, or when the message has gone.
// (Downloads of one attachment are joined by the core itself.)
struct QVChatManager::Operations {
    // The login an operation is under: the core's login when it began, or, for a send held for
    // the automatic login of start-up, that login once the send is handed to the core (the send
    // lasts while it is held).
    struct Login {
        std::mutex lock;
        bool held = false;
        std::function<bool()> lasts;  // none: lasts
        bool alive() {
            std::lock_guard<std::mutex> g(lock);
            return held || !lasts || lasts();
        }
        void set(bool isHeld, std::function<bool()> login) {
            std::lock_guard<std::mutex> g(lock);
            held = isHeld;
            lasts = std::move(login);
        }
    };
    struct Entry {
        std::weak_ptr<quorvel::QVMessage> message;
        std::shared_ptr<Login> login;
        uint64_t id = 0;
    };
    std::mutex lock;
    std::vector<Entry> entries;
    uint64_t nextId = 0;
    std::function<std::function<bool()>()> sessionSource;

    std::function<bool()> currentLogin() const { return sessionSource ? sessionSource() : std::function<bool()>(); }

    // The operation's id, or 0 when one is under way for the message already. `login` starts as
    // the core's current login, or as held.
    uint64_t begin(const std::shared_ptr<quorvel::QVMessage>& message, const std::shared_ptr<Login>& login,
                   bool held) {
        login->set(held, held ? std::function<bool()>() : currentLogin());
        std::lock_guard<std::mutex> g(lock);
        std::erase_if(entries, [](const Entry& e) { return e.message.expired() || !e.login->alive(); });
        for (const auto& e : entries) {
            if (e.message.lock() == message) return 0;
        }
        entries.push_back({message, login, ++nextId});
        return nextId;
    }
    void end(uint64_t id) {
        std::lock_guard<std::mutex> g(lock);
        std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
    }
};

QVChatManager::QVChatManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)),
      handle_(std::make_unique<quorvel::QVCallbackObserverHandle>()),
      chatListener_(std::make_unique<qvsdk::QVChatManagerListener>()),
      operations_(std::make_shared<Operations>()) {
    chatListener_->delegates().bindToSession(qvsdk::coreSessionSource(client));
    operations_->sessionSource = qvsdk::coreSessionSource(client);
    // The bridge lives as long as this manager.
    chatListener_->setConversationMaker(
        [this](std::shared_ptr<quorvel::QVConversation> conversation) { return makeConversation(std::move(conversation)); });
    if (auto* chat = core()) {
        chat->addListener(chatListener_.get());
        listenerRegistered_ = true;
    }
}

// The client object unregisters the bridge before it releases the core client; a manager made
// elsewhere (a test) is unregistered here. The core's removeListener waits for an event that is
// being delivered to the bridge, so deleting it afterwards is safe.
QVChatManager::~QVChatManager() { removeChatListener(); }

void QVChatManager::removeChatListener() {
    if (!chatListener_ || !listenerRegistered_.exchange(false)) return;
    if (auto* chat = core()) chat->removeListener(chatListener_.get());
}

QVChatManagerInterface* QVChatManager::core() const { return client_ ? client_->getChatManager() : nullptr; }

// --- delegates ---

QVMulticastDelegate<QVChatManagerDelegate>* QVChatManager::delegates() const {
    return delegateAdded_.load() ? &chatListener_->delegates() : nullptr;
}

void QVChatManager::addDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate,
                                quorvel::platform::DispatchQueuePtr delegateQueue) {
    if (!delegate) return;
    chatListener_->addDelegate(delegate, std::move(delegateQueue));
    delegateAdded_ = true;
}

void QVChatManager::removeDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate) {
    if (!delegate) return;
    chatListener_->removeDelegate(delegate);
}

// --- the send road ---

std::shared_ptr<quorvel::QVMessage> QVChatManager::_getCorePtrWithMessage(const MessagePtr& message, ErrorOut error) {
    auto core = message ? qvsdk::QVMessageSeam::getCoreMessage(*message) : nullptr;
    if (!core) setError(error, messageInvalid());
    return core;
}

std::shared_ptr<quorvel::QVCallback> QVChatManager::makeCallback(const MessagePtr& message, const CoreMessage& core,
                                                                 Progress progress, MessageCompletion completion,
                                                                 std::function<void()> release) const {
    // The completion object lives on the core message: it holds both messages weakly, or the
    // core message, its completion and the application's message would keep one another alive.
    // When the application's object is gone by the time the outcome comes, the core message is
    // wrapped anew.
    std::weak_ptr<QVMessage> weakMessage = message;
    std::weak_ptr<quorvel::QVMessage> weakCore = core;
    auto subject = [weakMessage, weakCore]() -> MessagePtr {
        if (auto alive = weakMessage.lock()) return alive;
        if (auto alive = weakCore.lock()) return qvsdk::QVMessageSeam::initWithCoreMessage(alive);
        return nullptr;
    };
    // The first outcome is the operation's; a later one (a duplicate report) is dropped.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto success = [subject, completion, release, reported]() {
        if (reported->exchange(true)) return true;
        release();
        if (!completion) return false;
        onMain([completion, message = subject()] { completion(message, nullptr); });
        return true;
    };
    auto failure = [subject, completion, release, reported](std::shared_ptr<quorvel::QVError> error) {
        if (reported->exchange(true)) return true;
        release();
        if (!completion) return false;
        onMain([completion, message = subject(), error = qvsdk::errorWithCoreError(error.get())] {
            completion(message, error);
        });
        return true;
    };
    auto onProgress = [progress](int value) {
        if (progress) onMain([progress, value] { progress(value); });
    };
    return std::make_shared<quorvel::QVCallback>(*handle_, std::move(success), std::move(failure),
                                                 std::move(onProgress));
}

void QVChatManager::handleSend(const MessagePtr& message, Handler handler, Progress progress,
                               MessageCompletion completion) {
    // The operation is claimed here, on the caller's thread: of two calls made one after the
    // other, the first one runs. It lasts as held until it is known whether the send is held.
    auto claimed = message ? qvsdk::QVMessageSeam::getCoreMessage(*message) : nullptr;
    auto login = std::make_shared<Operations::Login>();
    const uint64_t operation = claimed ? operations_->begin(claimed, login, true) : 0;
    if (claimed && operation == 0) {
        if (completion) {
            onMain([completion, message] {
                completion(message, QVError::errorWithDescription("The message is being sent already.",
                                                                  quorvel::QVError::MESSAGE_INVALID));
            });
        }
        return;
    }
    std::function<void()> release = [operations = std::weak_ptr<Operations>(operations_), operation] {
        if (auto alive = operations.lock()) alive->end(operation);
    };
    if (message) message->setStatus(MESSAGE_STATUS_DELIVERING);
    auto self = shared_from_this();
    auto fail = [message, release, completion](std::shared_ptr<QVError> error) {
        release();
        // A send that never reaches the core must not read delivering for ever.
        if (message && qvsdk::QVMessageSeam::getCoreMessage(*message)) {
            message->setStatus(MESSAGE_STATUS_FAILED);
        }
        if (completion) onMain([completion, message, error] { completion(message, error); });
    };
    if (claimed) {
        // While the automatic login of start-up runs the user reads as logged in before the core
        // has a login: the send is staged here, stored in its conversation in the kept user's
        // database (opened by the start-up; a local file, no wait for the network) and held
        // (delivering), and handed to the core once that login has returned; a login that ended
        // instead ends it with that login's error, and its row reads failed. Whichever comes
        // second, the staging or the login's end, hands it on.
        struct Held {
            std::mutex lock;
            bool staged = false;
            // The staging ended the send (its row could not be stored): the login's end or
            // return finds nothing to hand on.
            bool finished = false;
            std::optional<std::shared_ptr<quorvel::QVError>> ended;
            // The user whose database holds the row the staging stored; empty when it stored none.
            std::string storedFor;
        };
        auto held = std::make_shared<Held>();
        auto callback = makeCallback(message, claimed, progress, completion, release);
        auto handOn = [self, message, claimed, callback, login, handler,
                       held](std::shared_ptr<quorvel::QVError> ended) {
            if (!ended) {
                login->set(false, self->operations_->currentLogin());
                if (auto* chat = self->core()) {
                    handler(*chat, claimed);
                    return;
                }
                ended = std::make_shared<quorvel::QVError>(quorvel::QVError::USER_NOT_LOGIN);
            }
            message->setStatus(MESSAGE_STATUS_FAILED);
            if (!held->storedFor.empty()) {
                if (auto* chat = self->core()) chat->failStoredBeforeLogin(claimed, held->storedFor);
            }
            callback->onFail(std::move(ended));
        };
        const bool isHeld = qvsdk::QVManagerSeam::holdUntilLoginReturns(
            *this, [held, handOn](std::shared_ptr<quorvel::QVError> ended) {
                {
                    std::lock_guard<std::mutex> g(held->lock);
                    if (held->finished) return;
                    if (!held->staged) {
                        held->ended = std::move(ended);
                        return;
                    }
                }
                handOn(std::move(ended));
            });
        if (isHeld) {
            _checkMessageBeforeSend(message);
            // Stored before the call returns, as outside this window: an exit before the login
            // returns leaves it in its conversation (failed at the next start, to resend).
            using Stored = QVChatManagerInterface::StoreBeforeLogin;
            const auto user = qvsdk::QVManagerSeam::clientUsername(*this);
            auto* chat = core();
            const Stored stored =
                chat && user && !user->empty() ? chat->storeBeforeLogin(claimed, *user) : Stored::LEFT;
            if (stored == Stored::STORED) held->storedFor = *user;
            claimed->setCallback(callback);
            std::optional<std::shared_ptr<quorvel::QVError>> ended;
            {
                std::lock_guard<std::mutex> g(held->lock);
                held->staged = true;
                held->finished = stored == Stored::FAILED;
                ended = held->ended;
            }
            if (stored == Stored::FAILED) {
                // Stored nowhere: it is not kept in memory until the login returns (an exit would
                // lose it without a word), but ends here as a send after the login whose row
                // cannot be written does: failed, with the database error, and nothing goes out.
                message->setStatus(MESSAGE_STATUS_FAILED);
                callback->onFail(std::make_shared<quorvel::QVError>(
                    quorvel::QVError::DATABASE_ERROR, "The message could not be stored; it was not sent."));
                return;
            }
            if (ended) handOn(std::move(*ended));
            return;
        }
        login->set(false, operations_->currentLogin());
    }
    // A send is checked and stored on the caller's thread: when it returns, the message is in its
    // conversation (delivering), and the core's send queue carries it from there.
    if (!message) return fail(invalidMessage());
    auto* chat = core();
    if (!_isLoggedIn() || !chat) return fail(notLogin());
    std::shared_ptr<QVError> error;
    auto coreMessage = _getCorePtrWithMessage(message, &error);
    if (!coreMessage) return fail(error);
    _checkMessageBeforeSend(message);
    // A send always gets a completion object, so its end is seen; one without a completion hands
    // the outcome to the delegates.
    coreMessage->setCallback(makeCallback(message, coreMessage, progress, completion, release));
    handler(*chat, coreMessage);
}

void QVChatManager::sendMessage(const MessagePtr& message, Progress progress, MessageCompletion completion) {
    handleSend(
        message, [](QVChatManagerInterface& chat, const CoreMessage& m) { chat.sendMessage(m); },
        std::move(progress), std::move(completion));
}

void QVChatManager::resendMessage(const MessagePtr& message, Progress progress, MessageCompletion completion) {
    // A message the server took already carries the id the server gave it, which its repeat
    // check (by the id the message went out with) does not know: sent again, it would reach the
    // receiver twice. It is not sent; the resend completes at once, as sent, and changes nothing.
    if (message && message->direction() == DIRECTION_SEND && message->status() == MESSAGE_STATUS_SUCCEEDED) {
        if (completion) onMain([completion, message] { completion(message, nullptr); });
        return;
    }
    handleSend(
        message, [](QVChatManagerInterface& chat, const CoreMessage& m) { chat.resendMessage(m); },
        std::move(progress), std::move(completion));
}

// Downloads go to a worker at once (after the automatic login of start-up, while it runs). The
// completion object goes to the core with the request, never onto the message: the message's own
// is its send's, and the receive road's automatic download runs on the same message.
void QVChatManager::handleDownload(const MessagePtr& message, DownloadHandler handler, Progress progress,
                                   MessageCompletion completion) {
    auto self = shared_from_this();
    auto fail = [message, completion](std::shared_ptr<QVError> error) {
        if (completion) onMain([completion, message, error] { completion(message, error); });
    };
    whenLoginReturned(*this, [self, message, fail, handler = std::move(handler), progress = std::move(progress),
                              completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        if (ended) return fail(ended);
        if (!message) return fail(invalidMessage());
        auto* chat = self->core();
        if (!self->_isLoggedIn() || !chat) return fail(notLogin());
        std::shared_ptr<QVError> error;
        auto coreMessage = _getCorePtrWithMessage(message, &error);
        if (!coreMessage) return fail(error);
        // Without a completion or a progress block the outcome goes to the delegates.
        std::shared_ptr<quorvel::QVCallback> callback;
        if (completion || progress) callback = self->makeCallback(message, coreMessage, progress, completion, [] {});
        handler(*chat, coreMessage, std::move(callback));
    });
}

void QVChatManager::downloadMessageThumbnail(const MessagePtr& message, Progress progress,
                                             MessageCompletion completion) {
    handleDownload(
        message,
        [](QVChatManagerInterface& chat, const CoreMessage& m, std::shared_ptr<quorvel::QVCallback> callback) {
            chat.downloadMessageThumbnail(m, std::move(callback));
        },
        std::move(progress), std::move(completion));
}

void QVChatManager::downloadMessageAttachment(const MessagePtr& message, Progress progress,
                                              MessageCompletion completion) {
    handleDownload(
        message,
        [](QVChatManagerInterface& chat, const CoreMessage& m, std::shared_ptr<quorvel::QVCallback> callback) {
            chat.downloadMessageAttachments(m, std::move(callback));
        },
        std::move(progress), std::move(completion));
}

std::shared_ptr<QVConversation> QVChatManager::makeConversation(
    std::shared_ptr<quorvel::QVConversation> conversation) const {
    return QVConversation::initWithCoreConversation(std::move(conversation), [weak = weak_from_this()] {
        auto self = weak.lock();
        return self && qvsdk::QVManagerSeam::clientLoggedIn(*self);
    });
}

std::string QVChatManager::attachmentUser() const {
    if (auto user = qvsdk::QVManagerSeam::clientUsername(*this)) return *user;
    if (!client_ || !client_->isLoggedIn()) return std::string();
    auto config = client_->getConfigManager();
    return config ? config->userName() : std::string();
}

std::string QVChatManager::getMessageAttachmentPath(const std::string& conversationId) {
    if (conversationId.empty() || !client_) return std::string();
    const std::string user = attachmentUser();
    if (user.empty()) return std::string();
    auto config = client_->getConfigManager();
    auto paths = config ? config->pathUtil() : nullptr;
    if (!paths) return std::string();
    // The receive road's folder: the core escapes both components, so no id leaves it.
    const std::string folder = paths->conversationAttachmentsFolder(user, conversationId);
    if (!makeFolders(folder)) {
        logWarning() << "QVChatManager: cannot create the attachment folder of a conversation";
        return std::string();
    }
    return folder;
}

void QVChatManager::_checkMessageBeforeSend(const MessagePtr& message) {
    if (!message) return;
    message->setIsRead(true);
    message->setDirection(DIRECTION_SEND);
    auto body = std::dynamic_pointer_cast<QVFileMessageBody>(message->body());
    if (!body) return;  // text, location and command bodies carry no file
    const int type = body->type();
    const std::string folder = getMessageAttachmentPath(message->conversationId());
    body->setDownloadStatus(DOWNLOAD_STATUS_SUCCEEDED);
    const std::string buffer = QVStringUtil::dataBufferPath();
    const std::string id = message->messageId();

    // The main file: only a regular file directly in the buffer folder moves; anything else is
    // sent from where it is.
    const std::string source = folder.empty() ? std::string() : stageableSource(body->localPath(), buffer);
    if (!source.empty()) {
        const std::string destination = folder + "/" + QVPathUtil::lastPathComponent(source);
        if (type == QVMessageBodyTypeImage) {
            auto image = std::static_pointer_cast<QVImageMessageBody>(body);
            const std::string jpegPath = jpegPathFor(destination);
            // A file of another message at either name stays untouched: this one keeps its buffer path.
            if (destination != source && !exists(destination) && (jpegPath == destination || !exists(jpegPath))) {
                // Only a picture to re-encode is decoded; one sent as it is (ratio 1) has its
                // size read from its header, which costs no decode on the caller's thread.
                const double ratio = image->compressionRatio();
                const bool reencode = ratio > 0 && ratio < 1;
                auto picture = reencode ? qvsdk::loadImageFile(source) : nullptr;
                QVSize size{};
                bool compressed = false;
                if (picture && reencode && reserve(jpegPath)) {
                    compressed = QVImageUtil::compressImage(picture, jpegPath, ratio, &size);
                    if (!compressed) ::unlink(jpegPath.c_str());
                }
                if (compressed) {
                    ::unlink(source.c_str());
                    image->setLocalPath(jpegPath);
                    image->setSize(size);
                    if (QVPathUtil::isFileExist(jpegPath)) image->setFileLength(QVPathUtil::fileSize(jpegPath));
                } else {
                    if (picture) {
                        image->setSize(QVSize{static_cast<double>(picture->width),
                                              static_cast<double>(picture->height)});
                    } else if (auto stated = qvsdk::readImageFileSize(source)) {
                        image->setSize(*stated);
                    }
                    if (moveFile(source, destination)) {
                        image->setLocalPath(destination);
                    } else {
                        logWarning() << "QVChatManager: the picture of " << id << " stays in the buffer folder ("
                                     << std::strerror(errno) << ")";
                    }
                }
            }
        } else if (destination != source && !exists(destination)) {
            if (moveFile(source, destination)) {
                body->setLocalPath(destination);
            } else {
                logWarning() << "QVChatManager: the file of " << id << " stays in the buffer folder ("
                             << std::strerror(errno) << ")";
            }
        }
    }

    // Thumbnails move as they are.
    if (type == QVMessageBodyTypeImage) {
        auto image = std::static_pointer_cast<QVImageMessageBody>(body);
        image->setThumbnailDownloadStatus(DOWNLOAD_STATUS_SUCCEEDED);
        if (folder.empty()) return;
        const std::string moved = stageFile(image->thumbnailLocalPath(), folder, buffer);
        if (!moved.empty()) image->setThumbnailLocalPath(moved);
    } else if (type == QVMessageBodyTypeVideo) {
        auto video = std::static_pointer_cast<QVVideoMessageBody>(body);
        video->setThumbnailDownloadStatus(DOWNLOAD_STATUS_SUCCEEDED);
        if (folder.empty()) return;
        const std::string moved = stageFile(video->thumbnailLocalPath(), folder, buffer);
        if (!moved.empty()) video->setThumbnailLocalPath(moved);
    }
}

// --- conversations ---

int QVChatManager::_typeForCore(int64_t type) {
    if (type == 1) return 1;
    if (type == 2) return 2;
    return 0;
}

std::optional<IQVChatManager::ConversationList> QVChatManager::getAllConversations() {
    // While the automatic login of start-up runs, the list is the one that login loads.
    if (qvsdk::QVManagerSeam::waitUntilLoginReturns(*this)) return std::nullopt;
    auto* chat = core();
    if (!_isLoggedIn() || !chat) return std::nullopt;
    // A list the store could not read whole (a damaged file) is no list.
    std::string failure;
    auto conversations = chat->getConversations(&failure);
    if (!failure.empty()) return std::nullopt;
    return wrap(conversations, [this](CoreConversation c) { return makeConversation(std::move(c)); });
}

IQVChatManager::ConversationList QVChatManager::loadAllConversationsFromDB() {
    auto* chat = core();
    if (!chat) return ConversationList();
    return wrap(chat->loadAllConversationsFromDB(), [this](CoreConversation c) { return makeConversation(std::move(c)); });
}

std::shared_ptr<QVConversation> QVChatManager::getConversation(const std::string& conversationId, int type,
                                                               bool createIfNotExist) {
    auto* chat = core();
    if (conversationId.empty() || !chat) return nullptr;
    auto conversation = chat->conversationWithType(
        conversationId, static_cast<quorvel::QVConversation::QVConversationType>(_typeForCore(type)),
        createIfNotExist);
    return conversation ? makeConversation(std::move(conversation)) : nullptr;
}

void QVChatManager::deleteConversation(const std::string& conversationId, bool isDeleteMessages,
                                       ConversationIdCompletion completion) {
    auto self = shared_from_this();
    whenLoginReturned(*this, [self, conversationId, isDeleteMessages,
                              completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error;
        auto* chat = self->core();
        if (ended) {
            error = ended;
        } else if (!self->_isLoggedIn() || !chat) {
            error = notLogin();
        } else if (!conversationId.empty()) {
            chat->removeConversation(conversationId, isDeleteMessages);
        }
        if (completion) onMain([completion, conversationId, error] { completion(conversationId, error); });
    });
}

void QVChatManager::deleteConversations(const ConversationList& conversations, bool isDeleteMessages,
                                        ErrorCompletion completion) {
    auto self = shared_from_this();
    whenLoginReturned(*this, [self, conversations, isDeleteMessages,
                              completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error;
        auto* chat = self->core();
        if (ended) {
            error = ended;
        } else if (!self->_isLoggedIn() || !chat) {
            error = notLogin();
        } else {
            const auto cores = coreConversations(conversations);
            if (!cores.empty()) chat->removeConversations(cores, isDeleteMessages);
        }
        if (completion) onMain([completion, error] { completion(error); });
    });
}

void QVChatManager::importConversations(const ConversationList& conversations, ErrorCompletion completion) {
    auto self = shared_from_this();
    whenLoginReturned(*this, [self, conversations, completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error;
        if (ended) {
            error = ended;
        } else if (!self->_isLoggedIn()) {
            error = notLogin();
        } else {
            const auto cores = coreConversations(conversations);
            if (!cores.empty()) {
                auto database = std::dynamic_pointer_cast<quorvel::QVDatabase>(self->client_->getDatabase());
                if (!database || !database->insertConversations(cores)) error = databaseFailed();
            }
        }
        if (completion) onMain([completion, error] { completion(error); });
    });
}

// --- messages ---

void QVChatManager::importMessages(const MessageList& messages, ErrorCompletion completion) {
    auto self = shared_from_this();
    whenLoginReturned(*this, [self, messages, completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error;
        if (ended) {
            error = ended;
        } else if (!self->_isLoggedIn()) {
            error = notLogin();
        } else {
            const auto cores = coreMessages(messages);
            if (!cores.empty()) {
                auto database = std::dynamic_pointer_cast<quorvel::QVDatabase>(self->client_->getDatabase());
                if (!database || !database->insertMessages(cores, true)) error = databaseFailed();
            }
        }
        if (completion) onMain([completion, error] { completion(error); });
    });
}

void QVChatManager::updateMessage(const MessagePtr& message, MessageCompletion completion) {
    auto self = shared_from_this();
    whenLoginReturned(*this, [self, message, completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error;
        if (!message) {
            error = invalidMessage();
        } else if (ended) {
            error = ended;
        } else if (!self->_isLoggedIn()) {
            error = notLogin();
        } else if (auto core = qvsdk::QVMessageSeam::getCoreMessage(*message)) {
            auto database = std::dynamic_pointer_cast<quorvel::QVDatabase>(self->client_->getDatabase());
            if (!database || !database->updateMessage(core)) error = databaseFailed();
        }
        if (completion) onMain([completion, message, error] { completion(message, error); });
    });
}

void QVChatManager::sendMessageReadAck(const MessagePtr& message, MessageCompletion completion) {
    auto self = shared_from_this();
    whenLoginReturned(*this, [self, message, completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error;
        auto* chat = self->core();
        if (!message) {
            error = invalidMessage();
        } else if (ended) {
            error = ended;
        } else if (!self->_isLoggedIn() || !chat) {
            error = notLogin();
        } else if (auto core = qvsdk::QVMessageSeam::getCoreMessage(*message);
                   core && message->direction() == DIRECTION_RECEIVE) {
            chat->sendReadAckForMessage(core);
        }
        if (completion) onMain([completion, message, error] { completion(message, error); });
    });
}

void QVChatManager::recallMessage(const MessagePtr& message, MessageCompletion completion) {
    auto self = shared_from_this();
    whenLoginReturned(*this, [self, message, completion = std::move(completion)](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error;
        auto core = _getCorePtrWithMessage(message, &error);
        if (core && ended) {
            error = ended;
        } else if (core) {
            // No login check here: the core decides.
            quorvel::QVError coreError;
            if (auto* chat = self->core()) {
                quorvel::platform::BlockingScope blocking;
                chat->recallMessage(core, coreError);
            } else {
                coreError = quorvel::QVError(quorvel::QVError::USER_NOT_LOGIN);
            }
            error = qvsdk::errorWithCoreError(&coreError);
        }
        if (completion) onMain([completion, message, error] { completion(message, error); });
    });
}

// --- server history ---

std::shared_ptr<IQVChatManager::HistoryResult> QVChatManager::fetchHistoryMessagesFromServer(
    const std::string& conversationId, int conversationType, const std::string& startMessageId, int pageSize,
    ErrorOut error) {
    // The caller waits for the server: it waits for the automatic login of start-up too.
    if (auto ended = qvsdk::QVManagerSeam::waitUntilLoginReturns(*this)) {
        setError(error, qvsdk::errorWithCoreError(ended.get()));
        return nullptr;
    }
    auto* chat = core();
    if (!_isLoggedIn() || !chat) {
        setError(error, userNotLogin());
        return nullptr;
    }
    quorvel::QVError coreError;
    auto page = chat->fetchHistoryMessages(
        conversationId, static_cast<quorvel::QVConversation::QVConversationType>(_typeForCore(conversationType)),
        coreError, pageSize, startMessageId);
    if (coreError.mErrorCode != quorvel::QVError::EM_NO_ERROR) {
        setError(error, qvsdk::errorWithCoreError(&coreError));
        return nullptr;
    }
    MessageList list;
    std::string cursor;
    if (page) {
        list.reserve(page->mItems.size());
        for (const auto& message : page->mItems) {
            if (message) list.push_back(qvsdk::QVMessageSeam::initWithCoreMessage(message));
        }
        cursor = QVStringUtil::stdToNSString(page->mCursor);
    }
    setError(error, nullptr);
    return HistoryResult::cursorResultWithList(std::move(list), std::move(cursor));
}

void QVChatManager::asyncFetchHistoryMessagesFromServer(const std::string& conversationId, int conversationType,
                                                        const std::string& startMessageId, int pageSize,
                                                        HistoryCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, conversationId, conversationType, startMessageId, pageSize,
                                    completion = std::move(completion)] {
        std::shared_ptr<QVError> error;
        std::shared_ptr<HistoryResult> result;
        {
            quorvel::platform::BlockingScope blocking;
            result = self->fetchHistoryMessagesFromServer(conversationId, conversationType, startMessageId,
                                                          pageSize, &error);
        }
        if (completion) onMain([completion, result, error] { completion(result, error); });
    });
}

// --- older names ---

bool QVChatManager::deleteConversation(const std::string& conversationId, bool deleteMessages) {
    if (conversationId.empty()) return true;
    if (auto* chat = core()) chat->removeConversation(conversationId, deleteMessages);
    return true;
}

bool QVChatManager::deleteConversations(const ConversationList& conversations, bool deleteMessages) {
    // Logged out nothing can be deleted: say so instead of answering YES. While the automatic
    // login of start-up runs, what that login ends with decides.
    if (qvsdk::QVManagerSeam::waitUntilLoginReturns(*this) || !_isLoggedIn()) return false;
    if (!conversations.empty()) deleteConversations(conversations, deleteMessages, ErrorCompletion());
    return true;
}

bool QVChatManager::importConversations(const ConversationList& conversations) {
    const auto cores = coreConversations(conversations);
    if (cores.empty()) return true;
    auto database = client_ ? std::dynamic_pointer_cast<quorvel::QVDatabase>(client_->getDatabase()) : nullptr;
    return database && database->insertConversations(cores);
}

bool QVChatManager::importMessages(const MessageList& messages) {
    if (messages.empty()) return true;
    auto* chat = core();
    return chat && chat->insertMessages(coreMessages(messages));
}

bool QVChatManager::updateMessage(const MessagePtr& message) {
    // Nothing to store is not a stored change.
    auto core = message ? qvsdk::QVMessageSeam::getCoreMessage(*message) : nullptr;
    if (!core || !client_) return false;
    auto database = std::dynamic_pointer_cast<quorvel::QVDatabase>(client_->getDatabase());
    return database && database->updateMessage(core);
}
