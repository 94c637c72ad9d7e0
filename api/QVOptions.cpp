/*
 * Keeps the application's settings and carries later changes into the running core. Values sit in
 * fields guarded by _lock; once setClientConfigs has handed over the core's record, setters built
 * on store also write there, while the others change only the field. Automatic login takes its own
 * path: its setter also updates the user defaults, clears the stored login when switched off and
 * then tells an observer. The work folder is chosen lazily, at the first read that finds no path
 * set.
 */
#include "api/QVOptions.h"

#include <cstdlib>

#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClientConstants.h"
#include "platform/credentialstore.h"
#include "platform/fileutil.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatconfigs.h"
#include "src/utils/qvlog.h"

using quorvel::QVChatConfigs;
using quorvel::platform::CredentialStore;
using quorvel::platform::UserDefaults;

namespace {

// Never destroyed: threads still at work while the process exits read the options.
std::mutex gSharedLock;
std::shared_ptr<QVOptions>& gShared = *new std::shared_ptr<QVOptions>;

std::string defaultWorkPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    // Only an absolute path counts: "/srv/data" is used as the base, while "data" is ignored and
    // HOME decides, so "/home/u" gives "/home/u/.local/share".
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        // With HOME unset or empty the base is "./.local/share", relative to the current
        // directory.
        base = std::string(home && *home ? home : ".") + "/.local/share";
    }
    return base + "/" + qvsdk::kWorkFolderName;
}

}  // namespace

std::shared_ptr<QVOptions> QVOptions::optionsWithAppkey(const std::string& appkey) {
    if (appkey.empty()) return nullptr;
    // Held through creation and key setup, so threads racing on the first call get one object, and
    // none sees it without its key. Nothing the constructor runs may call this function, as the
    // lock is not recursive.
    std::lock_guard<std::mutex> g(gSharedLock);
    if (!gShared) {
        gShared = init();
        gShared->setupAppkey(appkey);
    }
    return gShared;
}

std::shared_ptr<QVOptions> QVOptions::init() { return std::make_shared<QVOptions>(); }

QVOptions::QVOptions() {
    // Must come before the read below: the import may write the automatic-login key that this read
    // picks up.
    configMigrationTo3();
    UserDefaults& defaults = UserDefaults::standard();
    // Without a stored key the member keeps its initial value, true.
    if (defaults.hasKey(qvsdk::kKeyAutoLogin)) _isAutoLogin = defaults.boolForKey(qvsdk::kKeyAutoLogin, true);
}

// Null until start-up has handed the record over.
std::shared_ptr<QVChatConfigs> QVOptions::configs() const {
    std::lock_guard<std::mutex> g(_lock);
    return _clientConfigs;
}

// Stores the value under the options' lock, then writes it into the core's record (when one was
// handed over) with the lock released: the record's fields guard themselves.
template <class T, class F>
void QVOptions::store(T& field, T value, F writeThrough) {
    std::shared_ptr<QVChatConfigs> record;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Copied rather than moved, because the same value is still needed for the write into the
        // record.
        field = value;
        // This second owner keeps the record alive during the write, even if setClientConfigs
        // replaces it meanwhile.
        record = _clientConfigs;
    }
    if (record) writeThrough(*record, value);
}

// Generates a locked getter and a write-through setter. The field and the record's member are
// passed separately because their names can differ: _sortByServerTime is written to
// sortMessageByServerTime.
#define QV_BOOL_OPTION(getter, setter, field, member)                                      \
    bool QVOptions::getter() const {                                                        \
        std::lock_guard<std::mutex> g(_lock);                                               \
        return field;                                                                       \
    }                                                                                       \
    void QVOptions::setter(bool value) {                                                    \
        store(field, value, [](QVChatConfigs& record, bool v) { record.member.store(v); }); \
    }

QV_BOOL_OPTION(enableConsoleLog, setEnableConsoleLog, _enableConsoleLog, enableConsoleLog)
QV_BOOL_OPTION(usingHttpsOnly, setUsingHttpsOnly, _usingHttpsOnly, usingHttpsOnly)
QV_BOOL_OPTION(isDeleteMessagesWhenExitGroup, setIsDeleteMessagesWhenExitGroup, _isDeleteMessagesWhenExitGroup,
               isDeleteMessagesWhenExitGroup)
QV_BOOL_OPTION(isDeleteMessagesWhenExitChatRoom, setIsDeleteMessagesWhenExitChatRoom,
               _isDeleteMessagesWhenExitChatRoom, isDeleteMessagesWhenExitChatRoom)
QV_BOOL_OPTION(isChatroomOwnerLeaveAllowed, setIsChatroomOwnerLeaveAllowed, _isChatroomOwnerLeaveAllowed,
               isChatroomOwnerLeaveAllowed)
QV_BOOL_OPTION(isAutoAcceptGroupInvitation, setIsAutoAcceptGroupInvitation, _isAutoAcceptGroupInvitation,
               isAutoAcceptGroupInvitation)
QV_BOOL_OPTION(isAutoAcceptFriendInvitation, setIsAutoAcceptFriendInvitation, _isAutoAcceptFriendInvitation,
               isAutoAcceptFriendInvitation)
QV_BOOL_OPTION(isAutoDownloadThumbnail, setIsAutoDownloadThumbnail, _isAutoDownloadThumbnail,
               isAutoDownloadThumbnail)
QV_BOOL_OPTION(enableDeliveryAck, setEnableDeliveryAck, _enableDeliveryAck, enableDeliveryAck)
QV_BOOL_OPTION(sortMessageByServerTime, setSortMessageByServerTime, _sortByServerTime, sortMessageByServerTime)
QV_BOOL_OPTION(isAutoTransferMessageAttachments, setIsAutoTransferMessageAttachments,
               _isAutoTransferMessageAttachments, isAutoTransferMessageAttachments)

#undef QV_BOOL_OPTION

std::string QVOptions::appkey() const {
    std::lock_guard<std::mutex> g(_lock);
    return _appkey;
}

// Changes the field only; a record already handed over keeps its key.
void QVOptions::setupAppkey(const std::string& appkey) {
    std::lock_guard<std::mutex> g(_lock);
    _appkey = appkey;
}

int QVOptions::logLevel() const {
    std::lock_guard<std::mutex> g(_lock);
    return _logLevel;
}

void QVOptions::setLogLevel(int value) {
    store(_logLevel, value, [](QVChatConfigs& record, int v) {
        // The number is cast unchanged, so the public levels and the core's enum have to keep the
        // same numbering.
        record.setLogLevel(static_cast<QVChatConfigs::QVLogLevel>(v));
    });
}

bool QVOptions::isAutoLogin() const {
    std::lock_guard<std::mutex> g(_lock);
    return _isAutoLogin;
}

void QVOptions::setIsAutoLogin(bool value) {
    std::function<void(bool)> observer;
    {
        // Held across the flag and the stored keys, so two concurrent calls cannot leave the flag
        // of one with the keys of the other. _lock is taken only for the assignment, so getters do
        // not wait for the storage work.
        std::lock_guard<std::mutex> serial(_autoLoginLock);
        {
            std::lock_guard<std::mutex> g(_lock);
            _isAutoLogin = value;
        }
        UserDefaults& defaults = UserDefaults::standard();
        defaults.setBool(qvsdk::kKeyAutoLogin, value);
        // Switching off forgets the user name, password and token. If removing the credentials
        // fails, the error is only logged: the flag stays off and the observer is still told.
        if (!value) {
            defaults.remove(qvsdk::kKeyUsername);
            CredentialStore& store = CredentialStore::standard();
            if (!store.remove({qvsdk::kKeyPassword, qvsdk::kKeyToken})) {
                quorvel::QVLog::getInstance()->getErrorLogStream()
                    << "QVOptions: the stored credentials could not be removed: " << store.writeError();
            }
        }
        // Copied under the lock that setAutoLoginObserver takes, so the call below works on a
        // complete function object.
        observer = _autoLoginObserver;
    }
    if (!observer) return;
    // Not under _autoLoginLock: the observer may take locks whose holders set the observer. The
    // calls follow one another, each with the setting as it stands when it is made, so the last
    // one leaves the observer with the setting's last value.
    std::lock_guard<std::mutex> notify(_autoLoginNotifyLock);
    // The flag is read again instead of passing value: if one thread sets true and another sets
    // false before the first gets here, both calls pass false. The observer can therefore hear the
    // same value twice. It must not call setIsAutoLogin itself, because _autoLoginNotifyLock is
    // still held.
    observer(isAutoLogin());
}

// Does not wait for a notification in progress: a setter that has already copied the previous
// observer may still call it after this returns, so whatever that observer captures has to outlive
// such a call.
void QVOptions::setAutoLoginObserver(std::function<void(bool)> observer) {
    std::lock_guard<std::mutex> serial(_autoLoginLock);
    _autoLoginObserver = std::move(observer);
}

std::optional<std::string> QVOptions::apnsCertName() const {
    std::lock_guard<std::mutex> g(_lock);
    return _apnsCertName;
}

// Stored here only, without a write into the record.
void QVOptions::setApnsCertName(std::optional<std::string> value) {
    std::lock_guard<std::mutex> g(_lock);
    _apnsCertName = std::move(value);
}

bool QVOptions::isSandboxMode() const {
    std::lock_guard<std::mutex> g(_lock);
    return _isSandboxMode;
}

void QVOptions::setIsSandboxMode(bool value) {
    std::lock_guard<std::mutex> g(_lock);
    _isSandboxMode = value;
}

bool QVOptions::usingHttps() const {
    std::lock_guard<std::mutex> g(_lock);
    return _usingHttps;
}

void QVOptions::setUsingHttps(bool value) {
    store(_usingHttps, value, [](QVChatConfigs& record, bool v) {
        // Warns only on the change from on to off, so the old value has to be read before the
        // store below. Repeating false logs nothing more, and without a record there is no warning
        // at all.
        if (!v && record.usingHttps.load()) {
            quorvel::QVLog::getInstance()->getWarningLogStream()
                << "QVOptions: https is off; passwords and tokens still go only over https or to a "
                   "configured private server or loopback";
        }
        record.usingHttps.store(v);
    });
}

bool QVOptions::enableDnsConfig() const {
    std::lock_guard<std::mutex> g(_lock);
    return _enableDnsConfig;
}

void QVOptions::setEnableDnsConfig(bool value) {
    // The settings of a private deployment live in a nested object of the record, reached through
    // privateConfigs().
    store(_enableDnsConfig, value,
          [](QVChatConfigs& record, bool v) { record.privateConfigs()->enableDnsConfig.store(v); });
}

int QVOptions::chatPort() const {
    std::lock_guard<std::mutex> g(_lock);
    return _chatPort;
}

void QVOptions::setChatPort(int value) {
    store(_chatPort, value, [](QVChatConfigs& record, int v) { record.privateConfigs()->chatPort.store(v); });
}

std::optional<std::string> QVOptions::chatServer() const {
    std::lock_guard<std::mutex> g(_lock);
    return _chatServer;
}

void QVOptions::setChatServer(std::optional<std::string> value) {
    store(_chatServer, std::move(value), [](QVChatConfigs& record, const std::optional<std::string>& v) {
        // The record has no unset state for this text: nullopt arrives as an empty string, while
        // chatServer() still returns nullopt.
        record.privateConfigs()->chatServer.set(v.value_or(std::string()));
    });
}

std::optional<std::string> QVOptions::restServer() const {
    std::lock_guard<std::mutex> g(_lock);
    return _restServer;
}

void QVOptions::setRestServer(std::optional<std::string> value) {
    store(_restServer, std::move(value), [](QVChatConfigs& record, const std::optional<std::string>& v) {
        // As with the chat server, an unset value reaches the record as an empty string.
        record.privateConfigs()->restServer.set(v.value_or(std::string()));
    });
}

std::optional<std::string> QVOptions::dnsURL() const {
    std::lock_guard<std::mutex> g(_lock);
    return _dnsURL;
}

void QVOptions::setDnsURL(std::optional<std::string> value) {
    std::lock_guard<std::mutex> g(_lock);
    _dnsURL = std::move(value);
}

std::optional<QVOptions::Extension> QVOptions::extension() const {
    std::lock_guard<std::mutex> g(_lock);
    return _extension;
}

// Replaces the whole map; entries of the earlier one are not merged in.
void QVOptions::setExtension(std::optional<Extension> value) {
    std::lock_guard<std::mutex> g(_lock);
    _extension = std::move(value);
}

bool QVOptions::allowLocationReport() const {
    std::lock_guard<std::mutex> g(_lock);
    return _allowLocationReport;
}

void QVOptions::setAllowLocationReport(bool value) {
    std::lock_guard<std::mutex> g(_lock);
    _allowLocationReport = value;
}

bool QVOptions::allowPlainPasswordLogin() const {
    std::lock_guard<std::mutex> g(_lock);
    return _allowPlainPasswordLogin;
}

void QVOptions::setAllowPlainPasswordLogin(bool value) {
    store(_allowPlainPasswordLogin, value,
          [](QVChatConfigs& record, bool v) { record.privateConfigs()->allowPlainPasswordLogin.store(v); });
}

std::vector<std::string> QVOptions::trustedCommandSenders() const {
    std::lock_guard<std::mutex> g(_lock);
    return _trustedCommandSenders;
}

void QVOptions::setTrustedCommandSenders(std::vector<std::string> value) {
    store(_trustedCommandSenders, std::move(value), [](QVChatConfigs& record, const std::vector<std::string>& v) {
        // The given list replaces the record's list, so an empty vector clears it.
        record.privateConfigs()->trustedCommandSenders.set(v);
    });
}

std::string QVOptions::workPath() {
    std::string path;
    bool chosen = false;
    {
        std::lock_guard<std::mutex> g(_lock);
        // The default is worked out once and then kept, so later changes to the environment have
        // no effect on it.
        if (_workPath.empty()) {
            _workPath = defaultWorkPath();
            chosen = true;
        }
        path = _workPath;
    }
    std::string error;
    // Runs after _lock is released, so other options stay readable during the disk work. Only the
    // default folder is created here, not one set by the application. A failure is logged and the
    // path is returned all the same.
    if (chosen && !quorvel::platform::makePrivateDirectory(path, &error)) {
        quorvel::QVLog::getInstance()->getErrorLogStream() << "QVOptions: work folder: " << error;
    }
    // Repeated on every call, which is how a path given to setWorkPath reaches QVStringUtil.
    QVStringUtil::setWorkPath(path);
    return path;
}

// Only remembers the path. An empty one makes the next workPath() choose the default again.
void QVOptions::setWorkPath(const std::string& path) {
    std::lock_guard<std::mutex> g(_lock);
    _workPath = path;
}

// Copies no option values: the record has to be filled beforehand, since only later setter calls
// write into it. A null pointer ends the write-through.
void QVOptions::setClientConfigs(std::shared_ptr<QVChatConfigs> configs) {
    std::lock_guard<std::mutex> g(_lock);
    _clientConfigs = std::move(configs);
}
