#pragma once
// The core's configuration record: the application's options and the device's
// data, filled once by the application layer at start-up and then shared by
// pointer with the whole core. Managers read the fields they need when they
// need them, so an option changed later takes effect at its next use.
//
// Bools and integers are atomics; texts are guarded values that hand out
// copies, so the application's thread may change an option while a core
// thread reads it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/runtime/qvcallback.h"
#include "src/runtime/qvguardedvalue.h"
#include "src/core/qvsettings.h"

namespace quorvel {

// Source of the current network type, made by the application layer. It is
// tied to that layer's observer handle: once the handle is gone the callback
// is no longer valid and callers use their own stored value instead.
class QVNetCallback {
public:
    QVNetCallback(const QVCallbackObserverHandle& handle, std::function<int()> getNetState);
    virtual ~QVNetCallback();
    QVNetCallback(const QVNetCallback&) = delete;
    QVNetCallback& operator=(const QVNetCallback&) = delete;

    // The current network type (0 none, 1 cable, 2 Wi-Fi, 3 mobile); -1 when
    // the callback is no longer valid or has no function.
    virtual int getNetState();
    // True while the observer handle lives.
    bool isValid() const;

private:
    const std::shared_ptr<std::atomic<bool>> mEnabled;
    const std::function<int()> mGetNetState;
};

// Settings of a private deployment (own chat and REST servers instead of the
// server list), the two service domains and the service endpoints.
class QVChatPrivateConfigs {
public:
    QVChatPrivateConfigs() = default;
    virtual ~QVChatPrivateConfigs() = default;
    QVChatPrivateConfigs(const QVChatPrivateConfigs&) = delete;
    QVChatPrivateConfigs& operator=(const QVChatPrivateConfigs&) = delete;

    // Hosts come from the server list; false means a private deployment whose
    // hosts come from the fields below.
    std::atomic<bool> enableDnsConfig{true};
    // Chat server port of a private deployment (-1: none).
    std::atomic<int> chatPort{-1};
    // Chat server address of a private deployment.
    QVGuardedString chatServer;
    // REST server of a private deployment: scheme, host and port, or a bare host.
    QVGuardedString restServer;
    // Server-list resolver address of a private deployment.
    QVGuardedString resolverAddress;
    // Domain of chat addresses; empty means DEFAULT_CHATDOMAIN.
    QVGuardedString chatDomain;
    // Domain of group and conference addresses; empty means DEFAULT_GROUPDOMAIN.
    QVGuardedString groupDomain;
    // A password login may cross the chat link without the payload cipher (only where the
    // password login is the designed way in: a list from the TCP resolver). Off by default.
    std::atomic<bool> allowPlainPasswordLogin{false};
    // Server-list host, fallback address and TCP resolvers (defaults in qvsettings.h).
    QVGuardedValue<QVServiceEndpoints> serviceEndpoints;
    // User names whose debug commands this client acts on, besides the service's own address.
    // Empty by default.
    QVGuardedValue<std::vector<std::string>> trustedCommandSenders;
};

class QVChatConfigs {
public:
    // Log levels (the values of the log's own level).
    enum QVLogLevel : int { DEBUG_LEVEL = 0, WARNING_LEVEL = 1, ERROR_LEVEL = 2 };
    // Steps of the service check: 1 server list, 2 token and encryption info, 3 login.
    enum CheckType : int { CHECK_ARGUMENTS = 0, CHECK_DNS = 1, CHECK_TOKEN = 2, CHECK_LOGIN = 3 };
    // Operating-system codes sent in the login item.
    enum : int { OS_IOS = 0, OS_LINUX = 2 };

    QVChatConfigs(const std::string& resourcePath, const std::string& workPath, const std::string& appKey,
                  unsigned int deviceId);
    virtual ~QVChatConfigs();
    QVChatConfigs(const QVChatConfigs&) = delete;
    QVChatConfigs& operator=(const QVChatConfigs&) = delete;

    // Sets the level of the process log; the record stores nothing.
    void setLogLevel(QVLogLevel level);
    // Replaces the network-type source.
    void setNetCallback(std::shared_ptr<QVNetCallback> callback);

    // Read-only folder of resources delivered with the application.
    QVGuardedString resourcePath;
    // The work folder: "config.json", "server.json", logs, per-user data.
    QVGuardedString workPath;
    // Log folder; empty means work folder + "/quorvelLog".
    QVGuardedString logPath;
    // Folder of downloaded attachments; empty means work folder + "/appdata".
    QVGuardedString downloadPath;
    // Organisation name, "#", application name.
    QVGuardedString appKey;
    // Device number given to the chat client.
    std::atomic<uint32_t> deviceId{0};
    // Operating-system code sent in the login item.
    std::atomic<int32_t> osType{OS_LINUX};
    QVGuardedString osVersion;
    // Version text of the client; empty means REDUD_VERSION.
    QVGuardedString sdkVersion;
    // Resource part of the user's chat address; empty means DEFAULT_RESOURCE.
    QVGuardedString clientResource;
    QVGuardedString deviceUUID;
    QVGuardedString deviceName;

    // Settings of a private deployment; owned by the record.
    QVChatPrivateConfigs* privateConfigs() const { return mPrivateConfigs.get(); }

    std::atomic<bool> enableConsoleLog{false};
    std::atomic<bool> isSandboxMode{false};
    std::atomic<bool> isAutoAcceptFriendInvitation{false};
    std::atomic<bool> isAutoAcceptGroupInvitation{true};
    std::atomic<bool> enableDeliveryAck{false};
    std::atomic<bool> isDeleteMessagesWhenExitGroup{true};
    std::atomic<bool> isChatroomOwnerLeaveAllowed{true};
    std::atomic<bool> usingHttps{true};
    std::atomic<bool> isDeleteMessagesWhenExitChatRoom{true};
    std::atomic<bool> sortMessageByServerTime{true};
    // The per-user database syncs every commit to disk (SQLite's synchronous=FULL) instead of
    // only at checkpoints (NORMAL, the default: a commit survives a crash of the application, the
    // last commits may be lost on a power loss). Read when the database is opened.
    std::atomic<bool> syncEveryDatabaseCommit{false};
    std::atomic<bool> usingHttpsOnly{false};
    // The user token may stay at rest in the user's database (its profile row), so that a later
    // start can log in with it. The client object sets it from the application's automatic-login
    // setting at start-up and at every change. Off, the token lives in memory only and no user's
    // database holds one: a token that an earlier run left there is wiped when the core starts
    // and when the database is opened.
    std::atomic<bool> keepTokenAtRest{true};
    std::atomic<bool> isAutoTransferMessageAttachments{true};
    std::atomic<bool> isAutoDownloadThumbnail{true};
    // Source of the current network type (may be empty).
    QVGuardedValue<std::shared_ptr<QVNetCallback>> netCallback;
    // A custom URL of the server list.
    QVGuardedString dnsURL;

private:
    std::unique_ptr<QVChatPrivateConfigs> mPrivateConfigs;
};

}  // namespace quorvel
