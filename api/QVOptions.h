#pragma once
// QVOptions: how the application configures the library before start-up: the application key,
// logging, transport security, behaviour of groups, chat rooms, invitations, attachments and
// receipts, automatic login, the push certificate name, the work directory and the settings of a
// private deployment. Start-up copies every value into the core's configuration record and hands
// the record back; from then on most setters also write their value into
// the running core. The automatic-login flag lives in the user defaults instead.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"
#include "platform/qvvalue.h"

namespace quorvel {
class QVChatConfigs;
}
namespace qvsdk {
class QVOptionsSeam;
}

// Log levels of `logLevel`.
enum QVLogLevel : int {
    QVLogLevelDebug = 0,
    QVLogLevelWarning = 1,
    QVLogLevelError = 2,
};

class QV_EXPORT QVOptions {
public:
    using Extension = std::map<std::string, quorvel::platform::QVValue>;

    // The options object of the process: the first call with a non-empty key creates it with
    // that key; later calls return the same object and ignore their key. Null for an empty key.
    static std::shared_ptr<QVOptions> optionsWithAppkey(const std::string& appkey);
    // A new object with the defaults; `isAutoLogin` follows the stored "qvAutoLogin".
    static std::shared_ptr<QVOptions> init();

    QVOptions();
    QVOptions(const QVOptions&) = delete;
    QVOptions& operator=(const QVOptions&) = delete;

    std::string appkey() const;
    void setupAppkey(const std::string& appkey);

    bool enableConsoleLog() const;
    void setEnableConsoleLog(bool value);
    int logLevel() const;
    void setLogLevel(int value);
    bool usingHttpsOnly() const;
    void setUsingHttpsOnly(bool value);
    // Automatic login: on by default (also on a fresh install), then what the application last
    // set, kept in the user defaults under "qvAutoLogin". While it is on, each password login
    // keeps what the next start-up's automatic login needs: the user name (user defaults,
    // "qvUsername") and the user token (the credential file, "qvToken", and the user's database);
    // no password is ever kept. Switching it off removes the kept name and token at once (also
    // from the user's database) and nothing is kept from then on. The library switches it off
    // itself at a logout, at a token login, when the server ends the login (another device,
    // removal, forbidden) and when an automatic login is refused; never when a start-up finds
    // nothing to log in with. See QVClient.h.
    bool isAutoLogin() const;
    void setIsAutoLogin(bool value);
    bool isDeleteMessagesWhenExitGroup() const;
    void setIsDeleteMessagesWhenExitGroup(bool value);
    bool isDeleteMessagesWhenExitChatRoom() const;
    void setIsDeleteMessagesWhenExitChatRoom(bool value);
    bool isChatroomOwnerLeaveAllowed() const;
    void setIsChatroomOwnerLeaveAllowed(bool value);
    bool isAutoAcceptGroupInvitation() const;
    void setIsAutoAcceptGroupInvitation(bool value);
    bool isAutoAcceptFriendInvitation() const;
    void setIsAutoAcceptFriendInvitation(bool value);
    bool isAutoDownloadThumbnail() const;
    void setIsAutoDownloadThumbnail(bool value);
    // Off by default: this client then sends no delivery receipts for the messages it receives,
    // so their senders never hear messagesDidDeliver for them. Both sides of a conversation that
    // wants delivery receipts set it (before start-up, or at any time after).
    bool enableDeliveryAck() const;
    void setEnableDeliveryAck(bool value);
    bool sortMessageByServerTime() const;
    void setSortMessageByServerTime(bool value);
    bool isAutoTransferMessageAttachments() const;
    void setIsAutoTransferMessageAttachments(bool value);
    std::optional<std::string> apnsCertName() const;
    void setApnsCertName(std::optional<std::string> value);
    // Read at start-up only.
    bool isSandboxMode() const;
    void setIsSandboxMode(bool value);
    // Off keeps plain http for REST requests; a password or bearer token is still only sent
    // over https or to a configured private server or loopback.
    bool usingHttps() const;
    void setUsingHttps(bool value);

    // --- private deployment ---
    // There is no option for the chat domain: every address the client writes (its own at login,
    // those of the messages it sends) carries the domain built into the library, and group
    // addresses "conference." followed by it (LUMATRINE_DEFAULT_CHAT_DOMAIN when the library is
    // built, "lumatrine.example" unless set there). A private server accepts that domain; it
    // routes by user name and application key.
    bool enableDnsConfig() const;
    void setEnableDnsConfig(bool value);
    int chatPort() const;
    void setChatPort(int value);
    std::optional<std::string> chatServer() const;
    void setChatServer(std::optional<std::string> value);
    std::optional<std::string> restServer() const;
    void setRestServer(std::optional<std::string> value);
    // Read at start-up only.
    std::optional<std::string> dnsURL() const;
    void setDnsURL(std::optional<std::string> value);
    // Read at start-up and at each login. Key read by the library:
    // "sdk_disable_upload_locationInfo" (true: no network and location context after a login).
    std::optional<Extension> extension() const;
    void setExtension(std::optional<Extension> value);

    // After each login the client reports the device's network context to the chat server: the
    // carrier's country and network codes, the Wi-Fi name and, only when this is on, one location
    // fix (latitude and longitude) from the system's location service, which may still refuse it.
    // Off by default: the context then goes out at once without a position. Read at each login.
    bool allowLocationReport() const;
    void setAllowLocationReport(bool value);

    // --- the core's safety switches (off and empty by default) ---
    // A password login may cross the chat link without the payload cipher.
    bool allowPlainPasswordLogin() const;
    void setAllowPlainPasswordLogin(bool value);
    // User names whose debug commands the client acts on.
    std::vector<std::string> trustedCommandSenders() const;
    void setTrustedCommandSenders(std::vector<std::string> value);

    // The work directory: the path set by the application, unchanged; otherwise
    // $XDG_DATA_HOME (when it is an absolute path; else ~/.local/share) + "/LumatrineSDK",
    // created 0700 at the first read.
    std::string workPath();
    void setWorkPath(const std::string& path);

    // Where the previous version kept its settings (under the home folder).
    static std::string previousVersionSettingsPath();

private:
    friend class QVClient;
    // The library's own access to the observer (qvsdk::QVOptionsSeam).
    friend class qvsdk::QVOptionsSeam;
    // The core's record (start-up hands it over); from now on setters write through.
    void setClientConfigs(std::shared_ptr<quorvel::QVChatConfigs> configs);
    // Told every change of the automatic-login flag, after it is stored (start-up sets it).
    void setAutoLoginObserver(std::function<void(bool)> observer);
    // Imports the previous version's settings once (runs before the automatic-login flag is read).
    static void configMigrationTo3();
    std::shared_ptr<quorvel::QVChatConfigs> configs() const;
    template <class T, class F>
    void store(T& field, T value, F writeThrough);

    mutable std::mutex _lock;
    std::string _workPath;
    bool _enableDnsConfig = true;
    int _chatPort = -1;
    std::optional<std::string> _chatServer;
    std::optional<std::string> _restServer;
    std::optional<std::string> _dnsURL;
    std::optional<Extension> _extension;
    bool _allowLocationReport = false;
    bool _isAutoLogin = true;
    bool _sortByServerTime = true;
    std::shared_ptr<quorvel::QVChatConfigs> _clientConfigs;
    bool _enableConsoleLog = false;
    bool _usingHttpsOnly = false;
    bool _isDeleteMessagesWhenExitGroup = true;
    bool _isDeleteMessagesWhenExitChatRoom = true;
    bool _isChatroomOwnerLeaveAllowed = true;
    bool _isAutoAcceptGroupInvitation = true;
    bool _isAutoAcceptFriendInvitation = false;
    bool _isAutoDownloadThumbnail = true;
    bool _enableDeliveryAck = false;
    bool _isAutoTransferMessageAttachments = true;
    bool _isSandboxMode = false;
    bool _usingHttps = true;
    int _logLevel = 0;
    std::string _appkey;
    std::optional<std::string> _apnsCertName;
    bool _allowPlainPasswordLogin = false;
    std::vector<std::string> _trustedCommandSenders;
    // Serializes the automatic-login flag with its stored keys.
    std::mutex _autoLoginLock;
    // Orders the observer's calls; taken by nothing else.
    std::mutex _autoLoginNotifyLock;
    std::function<void(bool)> _autoLoginObserver;
};
