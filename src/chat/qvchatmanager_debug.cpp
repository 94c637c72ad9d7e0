// Remote debug commands of the chat manager: command messages whose action starts with a reserved
// prefix steer this client (log level, server list and reconnect, connection mode, log upload)
// instead of reaching the application. Only the service's own address and configured senders are
// obeyed; the commands of anyone else are consumed without effect.

#include <atomic>
#include <future>

#include <rapidjson/document.h>

#include "protocol/messagebody.h"
#include "src/chat/qvchatconstants.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/http/qvhttprequest.h"
#include "src/message/qvcmdmessagebody.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"
#include "src/utils/qvtimer.h"
#include "src/utils/qvutil.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel {

inline constexpr char COMMAND_QV_PREFIX[] = "qv_";
inline constexpr char COMMAND_QUORVEL_PREFIX[] = "quorvel::";
inline constexpr char COMMAND_RETRIEVE_DNS[] = "qv_retrieve_dns";
inline constexpr char COMMAND_UPLOAD_DNS[] = "qv_upload_dns";
inline constexpr char COMMAND_CHANGE_APPKEY[] = "qv_change_appkey";
inline constexpr char COMMAND_CHANGE_SERVERS[] = "qv_change_servers";
inline constexpr char COMMAND_START_DEBUG[] = "qv_start_debug";
inline constexpr char COMMAND_STOP_DEBUG[] = "qv_stop_debug";
inline constexpr char COMMAND_UPLOAD_LOG[] = "qv_upload_log";
inline constexpr char COMMAND_PRINT_USER[] = "qv_print_user";
inline constexpr char COMMAND_DELAY_CONNECT[] = "qv_delay_connect";
// KEY_DELAY_SECONDS, KEY_IDLE_SECONDS and KEY_SERVING_TYPE are the server list's own keys.

namespace {

// The log level before the last "start debug", shared by the whole process.
std::atomic<int> gPreviousLogLevel{QVLog::QVLogLevelError};

Logstream log() { return QVLog::getInstance()->getLogStream(); }

// Text has to follow the prefix: "qv_" alone gives false, "qv_x" gives true. The size test comes
// first, so compare() has a full prefix length to look at.
bool startsWithLonger(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The answer text with the value of every "share-secret" member replaced by "***" and control
// characters escaped, fit for the log.
std::string printable(const std::string& answer) {
    constexpr std::string_view kKey = "\"share-secret\"";
    std::string text = answer;
    size_t pos = 0;
    while ((pos = text.find(kKey, pos)) != std::string::npos) {
        // Looks past the key for a colon, with whitespace allowed in between, because the answer
        // is searched as plain text and need not be well-formed JSON. For example,
        // {"share-secret": "ab"} becomes {"share-secret": "***"}.
        size_t i = pos + kKey.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        // Without a colon the match is not a member name, for instance when the same text stands
        // as a value. The search resumes behind it, so pos still moves forward and the loop ends.
        if (i >= text.size() || text[i] != ':') {
            pos = i;
            continue;
        }
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        size_t end = i;
        if (i < text.size() && text[i] == '"') {
            // A backslash skips two characters, so an escaped quote does not end the value early.
            // That step can carry end past the text, as can a value with no closing quote; the
            // min() below pulls it back to the text's size before replace() uses it.
            end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
        }
        text.replace(i, end - i, "\"***\"");
        // The replacement "***" is five characters long with its quotes, so the search goes on
        // right behind it and does not read the mask again.
        pos = i + 5;
    }
    // Escaping comes last because the scan above has to see tabs and line breaks as the raw
    // whitespace they are.
    return Logstream::escapeControl(text);
}

// The error of a transfer that gave `result` (an HTTP status or a negative transport code).
int transferError(int64_t result) {
    // The order matters: -4 is negative too and would be reported as unreachable if the general
    // test came first.
    if (result == -4) return QVError::SERVER_TIMEOUT;
    if (result < 0) return QVError::SERVER_NOT_REACHABLE;
    // Zero and positive results end up here, for example 404. Success is not recognised in this
    // function, so callers sort out 200 to 299 before they use its result.
    return QVError::SERVER_UNKNOWN_ERROR;
}

std::shared_ptr<QVError> makeError(int code) { return std::make_shared<QVError>(code, ""); }

}  // namespace

// Decides from the sender address alone: without a from field the answer is no, an address without
// a user name needs a domain, and a named user has to be in the configured list. The result is
// passed to handleDebugCommand as its second argument's meaning, not looked up there.
bool QVChatManager::isTrustedCommandSender(const protocol::Message& item) const {
    if (!item.pb().has_from()) return false;
    const protocol::JID from = item.from();
    // The service speaks from its domain alone.
    if (from.userName().empty()) return !from.domain().empty();
    // Without a configuration there is no list to compare with, so a named sender is refused.
    if (!mConfigManager) return false;
    auto configs = mConfigManager->getChatConfigs();
    if (!configs || !configs->privateConfigs()) return false;
    // Both sides are lowercased, so a configured "Admin" matches a sender "admin".
    const std::string sender = QVStringUtil::lowercaseString(from.userName());
    for (const auto& name : configs->privateConfigs()->trustedCommandSenders.get()) {
        if (QVStringUtil::lowercaseString(name) == sender) return true;
    }
    return false;
}

// True means the message was a debug command and is used up, false that it is an ordinary message.
// Only the first body is looked at, so a command in a later body does not count.
bool QVChatManager::handleDebugCommand(const MessagePtr& message, bool trusted) {
    if (!message) return false;
    const auto bodies = message->bodies();
    // The type test has to stay ahead of the static_cast below, which does no check of its own.
    if (bodies.empty() || !bodies.front() || bodies.front()->type() != QVMessageBody::COMMAND) return false;
    const std::string action = static_cast<const QVCmdMessageBody&>(*bodies.front()).action();
    if (!startsWithLonger(action, COMMAND_QV_PREFIX) && !startsWithLonger(action, COMMAND_QUORVEL_PREFIX)) {
        return false;
    }
    if (!trusted) {
        QVLog::getInstance()->getErrorLogStream()
            << "QV DEBUG : " << Logstream::escapeControl(action) << " from untrusted sender "
            << Logstream::escapeControl(message->from()) << ": ignored";
        // Still true: the message counts as consumed even though nothing was carried out.
        return true;
    }
    log() << "QV DEBUG : " << Logstream::escapeControl(action);
    QVLog* logger = QVLog::getInstance();
    if (action == COMMAND_RETRIEVE_DNS) {
        // Runs as a queued task because the work fetches a list from the server; the thread
        // handling the message does not wait for it.
        queueForLogin(mDebugQueue, [this] { retrieveDns(); });
    } else if (action == COMMAND_START_DEBUG) {
        gPreviousLogLevel.store(logger->getLogLevel());
        logger->setLogLevel(QVLog::QVLogLevelDebug);
    } else if (action == COMMAND_STOP_DEBUG) {
        // If no start command came before, this sets the error level, the initial value of
        // gPreviousLogLevel.
        logger->setLogLevel(static_cast<QVLog::QVLogLevel>(gPreviousLogLevel.load()));
    } else if (action == COMMAND_UPLOAD_LOG) {
        // The result is only logged: nobody asked for it.
        queueForLogin(mDebugQueue, [this] { uploadLog(); });
    } else if (action == COMMAND_PRINT_USER) {
        const std::string user = mConfigManager ? mConfigManager->loginInfo().loginUser() : std::string();
        const std::string appKey = mConfigManager ? mConfigManager->appKey() : std::string();
        log() << "print user: " << Logstream::escapeControl(user) << " appkey: " << Logstream::escapeControl(appKey);
    } else if (action == COMMAND_DELAY_CONNECT) {
        delayConnectCommand(message);
    }
    // COMMAND_UPLOAD_DNS, COMMAND_CHANGE_APPKEY, COMMAND_CHANGE_SERVERS and unknown actions: the log
    // line only.
    return true;
}

// Fetches the server list anew and then follows the serving type it finds: 0 reconnects after a
// short delay, 1 goes over to delayed connecting, and other values turn serving off.
void QVChatManager::retrieveDns() {
    if (!mConfigManager || !mSessionManager) return;
    auto dns = mConfigManager->getDNSManager();
    if (!dns) return;
    dns->clearDnsConfig();
    auto error = dns->getDnsListFromServer();
    // A null error counts as success, like one with code 0. On failure the method stops here, so
    // the connection is not touched on the strength of a list that did not arrive.
    if (error && error->mErrorCode != 0) {
        log() << "QV DEBUG : " << COMMAND_RETRIEVE_DNS << " failed";
        return;
    }
    int serving = 0, idle = 0, delay = 0;
    dns->servingSettings(serving, idle, delay);
    if (serving == 0) {
        QVDNSManager::Host host;
        dns->getCurrentHost(QVDNSManager::HOST_IM, host, true);
        // The callback holds the session manager weakly: a pending timer does not keep it alive,
        // and if it is gone when the timer fires, lock() gives null and nothing happens. The host
        // is copied into the callback because the local variable is gone by then.
        std::weak_ptr<QVSessionManager> weakSession = mSessionManager;
        auto callback = [weakSession, host](QVTimer::Result result) {
            // The callback can also be told of results other than the delay running out; those
            // must not cause a reconnect.
            if (result != QVTimer::ELAPSED) return;
            QVLog::getInstance()->getDebugLogStream() << "delay to reconnect";
            if (auto session = weakSession.lock()) session->reconnect(host);
        };
        // The timer object is created once and restarted afterwards, not replaced.
        // waitForDebugReconnect relies on this, since it uses the raw pointer after releasing the
        // lock.
        std::lock_guard<std::mutex> g(mDebugTimerLock);
        if (!mDebugTimer) {
            mDebugTimer = std::make_unique<QVTimer>(chat::DEBUG_RECONNECT_DELAY_MS, callback, false);
        } else {
            mDebugTimer->start(chat::DEBUG_RECONNECT_DELAY_MS, callback, false);
        }
    } else if (serving == 1) {
        mSessionManager->delayConnect(idle, delay);
    } else {
        mSessionManager->disableServing();
    }
}

// Reads its settings from the message's extension attributes. A missing serving type stays 0,
// which matches neither branch below, so such a command changes nothing.
void QVChatManager::delayConnectCommand(const MessagePtr& message) {
    if (!mSessionManager) return;
    int delay = chat::DEBUG_DEFAULT_DELAY_SECONDS;
    int idle = chat::DEBUG_DEFAULT_IDLE_SECONDS;
    int serving = 0;
    // Each value stays at its default unless it is there as a number.
    auto readInt = [&](const char* key, int& out) {
        // The loop does not stop at a hit, so if a key occurred more than once, the last numeric
        // value would win.
        for (const auto& [k, v] : message->ext()) {
            if (k != key || !v) continue;
            switch (v->type()) {
                case ATTR_CHAR:
                case ATTR_UCHAR:
                case ATTR_SHORT:
                case ATTR_USHORT:
                case ATTR_INT:
                case ATTR_UINT:
                case ATTR_INT64:
                case ATTR_UINT64:
                    out = v->value<int>();
                    break;
                // Text is not converted: a delay sent as the string "30" leaves the default in
                // place.
                default:
                    break;
            }
        }
    };
    readInt(KEY_DELAY_SECONDS, delay);
    readInt(KEY_IDLE_SECONDS, idle);
    readInt(KEY_SERVING_TYPE, serving);
    if (serving == 1) {
        // These start at 0, so without a DNS manager the current type is not 1 and the delayed
        // connect goes ahead.
        int current = 0, currentIdle = 0, currentDelay = 0;
        auto dns = mConfigManager ? mConfigManager->getDNSManager() : nullptr;
        if (dns) dns->servingSettings(current, currentIdle, currentDelay);
        if (current == 1) {
            // The idle and delay values that came with the command are dropped in this case; the
            // running settings stay.
            QVLog::getInstance()->getDebugLogStream() << "already short connect, do nothing";
        } else {
            mSessionManager->delayConnect(idle, delay);
        }
    } else if (serving == 2) {
        // Only 2 turns serving off here, whereas retrieveDns does so for everything but 0 and 1.
        mSessionManager->disableServing();
    }
}

// Adds a marker task to the debug queue and blocks until it has run. Without a queue there is
// nothing to wait for.
void QVChatManager::drainDebugCommands() {
    if (!mDebugQueue) return;
    std::promise<void> done;
    mDebugQueue->addTask([&done] { done.set_value(); });
    // The task refers to the promise on this stack frame, so the method must not return before the
    // task has set it. The wait has no time limit.
    done.get_future().wait();
}

bool QVChatManager::waitForDebugReconnect(int64_t timeoutMs) {
    QVTimer* timer = nullptr;
    {
        std::lock_guard<std::mutex> g(mDebugTimerLock);
        timer = mDebugTimer.get();  // lives as long as this object
    }
    // The wait happens outside the lock, so retrieveDns can take it and restart the timer
    // meanwhile. No timer means no reconnect was ever scheduled, which counts as idle and gives
    // true.
    return !timer || timer->waitUntilIdle(timeoutMs);
}

// --- log upload ---

std::shared_ptr<QVError> QVChatManager::uploadLog() {
    // Works in two steps: the compressed log goes up as a file, then uploadLogUUID registers the
    // id the server gave it. The returned error has code 0 only if both steps succeed.
    if (!mConfigManager) return makeError(QVError::GENERAL_ERROR);
    const std::string name = "log" + std::to_string(QVTimeUtil::intTimestamp()) + ".gz";
    const std::string path = QVLog::getInstance()->compress2GZfile(name);
    if (path.empty() || !QVPathUtil::isFileExist(path)) return makeError(QVError::FILE_NOT_FOUND);

    // The upload carries the bearer token: https, or plain http only to loopback or a configured
    // private server (the rule of every request with a secret).
    std::string base = mConfigManager->restBaseUrl(false, false);
    if (!mConfigManager->plainHttpAllowedForSecrets(base)) base = mConfigManager->getHttpsRestBaseUrl(false, false);
    if (base.empty()) {
        QVLog::getInstance()->getErrorLogStream()
            << "QVChatManager::uploadLog(): no https REST host; the token is not sent over plain http, nothing uploaded";
        // The archive was made just for this upload, so it is removed on this early exit as well
        // as at the end.
        QVPathUtil::removeFile(path);
        return makeError(QVError::SERVER_NOT_REACHABLE);
    }
    const std::string url = base + "/quorvel/logger/chatfiles";
    QVVector<std::string> headers;
    headers.push_back("Authorization:" + mConfigManager->restToken(false));
    std::string response;
    int64_t result = 0;
    {
        // The inner block ends the request's life before the answer is evaluated and the file is
        // removed.
        QVHttpRequest request(url, headers, path, chat::LOG_UPLOAD_TIMEOUT_SECONDS);
        result = request.upload(response, [](double, double) {});
    }
    log() << "QVChatManager::uploadLog() return code: " << result << " and response : " << printable(response);
    // Even a 2xx status starts out as an error, because the upload counts only once an id has been
    // found and registered. A 200 whose body has no usable uuid therefore returns
    // SERVER_UNKNOWN_ERROR.
    std::shared_ptr<QVError> error = makeError(result >= 200 && result <= 299 ? QVError::SERVER_UNKNOWN_ERROR
                                                                              : transferError(result));
    if (result >= 200 && result <= 299) {
        rapidjson::Document document;
        if (json::parseDocument(document, response) && document.IsObject()) {
            const auto& doc = std::as_const(document);
            const auto entities = doc.FindMember("entities");
            // Each test guards the next one: FindMember gives MemberEnd() for a missing name, and
            // indexing element 0 is only valid on an array that is not empty.
            if (entities != doc.MemberEnd() && entities->value.IsArray() && !entities->value.Empty() &&
                entities->value[0].IsObject()) {
                const auto& first = entities->value[0];
                const auto uuid = first.FindMember("uuid");
                if (uuid != first.MemberEnd() && uuid->value.IsString() && uuid->value.GetStringLength() > 0) {
                    // For {"entities":[{"uuid":"abc"}]} this passes on "abc", and the outcome of
                    // the second request replaces the preset error. The explicit length keeps the
                    // id whole even if it holds a zero character.
                    error = uploadLogUUID(std::string(uuid->value.GetString(), uuid->value.GetStringLength()));
                }
            }
        }
    }
    QVPathUtil::removeFile(path);
    return error;
}

// Registers an uploaded log under its id, together with details of this client and its login. It
// sends no header of its own, so the bearer token used for the file upload is not part of this
// request.
std::shared_ptr<QVError> QVChatManager::uploadLogUUID(const std::string& uuid) {
    if (!mConfigManager) return makeError(QVError::GENERAL_ERROR);
    auto configs = mConfigManager->getChatConfigs();
    const std::string url = mConfigManager->restBaseUrl(false, false) + "/quorvel/logger/devicelogs";
    QVMap<std::string, QVAttributeValue> parameters;
    // Without a configuration the model is sent as 0 and the system version as empty text; the
    // record is still made.
    parameters.set("model", QVAttributeValue(static_cast<int>(configs ? configs->osType.load() : 0)));
    parameters.set("logfile_uuid", QVAttributeValue(uuid));
    parameters.set("sdk_version", QVAttributeValue(mConfigManager->sdkVersion()));
    parameters.set("os_version", QVAttributeValue(configs ? configs->osVersion.get() : std::string()));
    parameters.set("login_username", QVAttributeValue(mConfigManager->loginInfo().loginUser()));
    parameters.set("appkey", QVAttributeValue(mConfigManager->appKey()));
    parameters.set("uploadDate", QVAttributeValue(QVTimeUtil::localTime()));
    std::string response;
    int64_t result = 0;
    {
        QVHttpRequest request(url, QVVector<std::string>(), parameters, chat::LOG_RECORD_TIMEOUT_SECONDS);
        result = request.performWithMethod(response, "POST");
    }
    log() << "QVChatManager::uploadLogUUID return code: " << result << " and response : " << printable(response);
    // Any status from 200 to 299 gives code 0, and the body is only logged. A 404 gives
    // SERVER_UNKNOWN_ERROR, a result of -4 SERVER_TIMEOUT.
    return makeError(result >= 200 && result <= 299 ? 0 : transferError(result));
}

void QVChatManager::uploadDNS() {}

}  // namespace quorvel
