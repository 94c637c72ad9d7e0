#pragma once
// QVClient: the application's entry point. A process-wide object (`sharedClient`) that is
// started once with options (`initializeSDKWithOptions`), registers and logs users in and out,
// logs in automatically at start-up with the stored credentials, reports connection and account
// events to the client delegates, keeps the chat link alive with a ping while connected, binds
// the push device token to the logged-in user and reads and changes the push display options.
//
// Every operation has a synchronous form, which blocks its caller for as long as the server
// needs, and a completion form, which runs the synchronous one on the global queue and calls the
// completion once on the main queue.
//
// What is kept between starts. Automatic login (QVOptions::isAutoLogin) is on by default, also on
// a fresh install. While it is on, a password login keeps what the next start's automatic login
// needs: the user name in the user defaults ("qvUsername") and the user token in the credential
// file of the platform layer ("qvToken") and in the user's database (its profile row, for the
// token's age); the password is never kept. An application that leaves it on, logs in by password
// and exits is logged in automatically at its next start. With automatic login off no token is
// kept anywhere on disk: it lives in memory for the login only, and a token an earlier run or
// version left in the user's database is wiped when that database is opened. A logout (also when
// the server ends the login: another device, removal, forbidden), a token login and a refused
// automatic login remove what was kept and switch automatic login off; the application turns it
// on again (QVOptions::setIsAutoLogin) before a login it wants kept. A start-up that finds nothing
// kept reports 205 "Invalid username or Password" to the client delegates
// (autoLoginDidCompleteWithError) and leaves the setting as it is.
//
// A login that fails for a user who never logged in on this device leaves no database file.
//
// Threads: any thread may call any operation of the client and of its managers (chat, contacts,
// groups, chat rooms, calls, conferences), also from inside a completion or a delegate event.
// Completions and delegate events run on the main queue (platform/dispatch.h: a library thread
// named MainQueue serves it unless the application drains it itself), or on the queue a delegate
// was added with. A synchronous form blocks its caller until the server answers or its time-out
// ends: registration and login wait up to 40 s on a silent server.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/Call/CallManager/QVCallManager.h"
#include "api/Call/ConferenceManager/QVConferenceManager.h"
#include "api/ChatManager/QVChatManager.h"
#include "api/ChatroomManager/QVChatroomManager.h"
#include "api/ContactManager/QVContactManager.h"
#include "api/GroupManager/QVGroupManager.h"
#include "api/Helper/QVError.h"
#include "api/Helper/QVReachability.h"
#include "api/QVClientDelegate.h"
#include "api/QVDeviceConfig.h"
#include "api/QVMultiDevicesDelegate.h"
#include "api/QVOptions.h"
#include "api/QVPushOptions.h"
#include "include/lumatrine/export.h"
#include "platform/dispatch.h"
#include "platform/qvvalue.h"

namespace quorvel {
class QVChatClient;
class QVChatConfigs;
class QVManagerFactory;
namespace platform {
class DispatchTimer;
}
}  // namespace quorvel

namespace qvsdk {
class QVConnectionListener;
class QVMultiDevicesListener;
class QVClientSeam;
}  // namespace qvsdk

class QV_EXPORT QVClient : public QVClientDelegate, public std::enable_shared_from_this<QVClient> {
public:
    using ErrorCompletion = std::function<void(std::shared_ptr<QVError> error)>;
    using UserCompletion = std::function<void(const std::string& username, std::shared_ptr<QVError> error)>;
    using TokenCompletion = std::function<void(std::optional<std::string> token, std::shared_ptr<QVError> error)>;
    using PushOptionsCompletion =
        std::function<void(std::shared_ptr<QVPushOptions> options, std::shared_ptr<QVError> error)>;
    using DisplayNameCompletion =
        std::function<void(const std::string& displayName, std::shared_ptr<QVError> error)>;

    // The client of the process, made on the first call and never released.
    static std::shared_ptr<QVClient> sharedClient();

    ~QVClient() override;
    QVClient(const QVClient&) = delete;
    QVClient& operator=(const QVClient&) = delete;

    // --- start-up and state ---

    // Starts the library once: null on success and for every later call (whose options are
    // ignored); 100 "App key is invalid" for no options or a key that does not split at one "#".
    std::shared_ptr<QVError> initializeSDKWithOptions(const std::shared_ptr<QVOptions>& options);
    bool isInitialized() const;
    // The client version ("3.5.1"): the version text of the messaging protocol the client speaks,
    // which the chat server receives at each login and the server-list request names. It is not
    // the package version (LUMATRINE_VERSION_STRING in <lumatrine/version.h>, the version of the
    // CMake package, lumatrine.pc and the soname).
    std::string version() const;
    std::shared_ptr<QVOptions> options() const;
    // Made on the first read; works before start-up too.
    std::shared_ptr<QVPushOptions> pushOptions();
    // Null before start-up; the same object every time after.
    std::shared_ptr<IQVChatManager> chatManager();
    std::shared_ptr<IQVContactManager> contactManager();
    std::shared_ptr<IQVGroupManager> groupManager();
    std::shared_ptr<IQVChatroomManager> roomManager();
    std::shared_ptr<IQVCallManager> callManager();
    // Made on its first read, also while an automatic login runs; each of its requests carries
    // the current login's user token as it is then (an automatic login's, a reconnect's new one).
    std::shared_ptr<IQVConferenceManager> conferenceManager();
    // True from the start of a login (an automatic one included) until logout or an account event.
    bool isLoggedIn() const;
    bool isConnected() const;
    // Automatic login is on and the next start-up has a login to use: a user name with its token
    // (or with a password imported once from the previous version's settings).
    bool isAutoLogin() const;
    std::optional<std::string> currentUsername() const;
    // Reachability status to the core's network type: 0 none, 2 Wi-Fi, 3 any other.
    static int translateNetworkType(unsigned status);

    // --- delegates (work before start-up too; a null queue means the main queue) ---

    void addDelegate(const std::shared_ptr<QVClientDelegate>& delegate,
                     quorvel::platform::DispatchQueuePtr queue = nullptr);
    void removeDelegate(const std::shared_ptr<QVClientDelegate>& delegate);
    void addMultiDevicesDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate,
                                 quorvel::platform::DispatchQueuePtr queue = nullptr);
    void removeMultiDevicesDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate);

    // --- registration, login, logout ---

    std::shared_ptr<QVError> registerWithUsername(const std::string& username, const std::string& password);
    void registerWithUsername(const std::string& username, const std::string& password, UserCompletion completion);
    // Runs on the global queue like every completion form (the caller never waits on the server);
    // the completion comes on the main queue.
    void fetchTokenWithUsername(const std::string& username, const std::string& password,
                                TokenCompletion completion);
    std::shared_ptr<QVError> loginWithUsernamePassword(const std::string& username, const std::string& password);
    std::shared_ptr<QVError> loginWithUsernameToken(const std::string& username, const std::string& token);
    void loginWithUsernamePasswordCompletion(const std::string& username, const std::string& password,
                                             UserCompletion completion);
    void loginWithUsernameTokenCompletion(const std::string& username, const std::string& token,
                                          UserCompletion completion);
    // With `unbindDeviceToken` and a logged-in user, the device token is unbound first; when that
    // fails, its error is returned and the user stays logged in. Otherwise the kept login is
    // removed and automatic login is switched off (see the top of this file).
    std::shared_ptr<QVError> logout(bool unbindDeviceToken);
    void logout(bool unbindDeviceToken, ErrorCompletion completion);

    // --- device token and push display options ---

    // Stores the token (as lower-case hexadecimal text), reports it once as device information
    // and binds it to the logged-in user (201 before login: the next login binds it).
    std::shared_ptr<QVError> bindDeviceToken(const std::vector<uint8_t>& deviceToken);
    void registerForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& deviceToken,
                                                       ErrorCompletion completion);
    // The client's push options, filled from the server; the same object on failure.
    std::shared_ptr<QVPushOptions> getPushOptionsFromServerWithError(std::shared_ptr<QVError>* error = nullptr);
    void getPushNotificationOptionsFromServerWithCompletion(PushOptionsCompletion completion);
    std::shared_ptr<QVError> setApnsNickname(const std::optional<std::string>& nickname);
    void updatePushNotifiationDisplayName(const std::string& displayName, DisplayNameCompletion completion);
    std::shared_ptr<QVError> updatePushOptionsToServer();
    void updatePushNotificationOptionsToServerWithCompletion(ErrorCompletion completion);

    [[deprecated("use registerForRemoteNotificationsWithDeviceToken")]] void asyncBindDeviceToken(
        const std::vector<uint8_t>& deviceToken, std::function<void()> success,
        std::function<void(std::shared_ptr<QVError>)> failure);
    [[deprecated("use updatePushNotifiationDisplayName")]] void asyncSetApnsNickname(
        const std::string& nickname, std::function<void()> success,
        std::function<void(std::shared_ptr<QVError>)> failure);
    [[deprecated("use getPushNotificationOptionsFromServerWithCompletion")]] void asyncGetPushOptionsFromServer(
        std::function<void(std::shared_ptr<QVPushOptions>)> success,
        std::function<void(std::shared_ptr<QVError>)> failure);
    [[deprecated("use updatePushNotificationOptionsToServerWithCompletion")]] void asyncUpdatePushOptionsToServer(
        std::function<void()> success, std::function<void(std::shared_ptr<QVError>)> failure);

    // --- logged-in devices, service check, token, application key ---

    using DevicesCompletion = std::function<void(std::optional<std::vector<std::shared_ptr<QVDeviceConfig>>> devices,
                                                 std::shared_ptr<QVError> error)>;
    // Step 0 account check (only while nobody is logged in), 1 server list, 2 token, 3 test
    // login, 4 logout (only when the check logged in itself).
    using ServiceCheckCompletion = std::function<void(int step, std::shared_ptr<QVError> error)>;

    // The devices the user is logged in on, in the server's order (an empty list when none);
    // none on failure. The name is trimmed, not lower-cased.
    std::optional<std::vector<std::shared_ptr<QVDeviceConfig>>> getLoggedInDevicesFromServerWithUsernamePasswordError(
        const std::string& username, const std::string& password, std::shared_ptr<QVError>* error = nullptr);
    void getLoggedInDevicesFromServerWithUsernamePasswordCompletion(const std::string& username,
                                                                    const std::string& password,
                                                                    DevicesCompletion completion);
    std::shared_ptr<QVError> kickDevice(const std::shared_ptr<QVDeviceConfig>& device, const std::string& username,
                                        const std::string& password);
    void kickDevice(const std::shared_ptr<QVDeviceConfig>& device, const std::string& username,
                    const std::string& password, ErrorCompletion completion);
    std::shared_ptr<QVError> kickAllDevicesWithUsername(const std::string& username, const std::string& password);
    void kickAllDevicesWithUsername(const std::string& username, const std::string& password,
                                    ErrorCompletion completion);
    // Runs the steps of a login one at a time on the global queue and reports each on the main
    // queue, in order, until the first failure. While logged in the current login is checked
    // and the given texts are ignored.
    void serviceCheckWithUsername(const std::string& username, const std::string& password,
                                  ServiceCheckCompletion completion);
    // The REST token of the current login: the cached one while it is young enough, a new one
    // with `fetch`; none on failure.
    std::optional<std::string> getUserToken(bool fetch);
    // Switches to another application key while nobody is logged in (200 while logged in).
    std::shared_ptr<QVError> changeAppkey(const std::string& appkey);

    // --- log files ---

    using LogPathCompletion = std::function<void(const std::string& path, std::shared_ptr<QVError> error)>;

    // Bundles the log files, uploads the bundle and reports the upload's outcome (201 before
    // login).
    std::shared_ptr<QVError> uploadLogToServer();
    void uploadDebugLogToServerWithCompletion(ErrorCompletion completion);
    // Writes the log files into one gzip bundle and returns its path; the empty text on failure.
    std::string getLogFilesPath(std::shared_ptr<QVError>* error = nullptr);
    void getLogFilesPathWithCompletion(LogPathCompletion completion);

    // --- application life cycle (the application calls these; `application` is not read) ---

    // While logged in, holds a background task until the application returns; when the task
    // expires the chat link is cut.
    void applicationDidEnterBackground(void* application);
    // While logged in, brings the chat link back when it is down.
    void applicationWillEnterForeground(void* application);
    // While logged in and not connected, reconnects. The notification's content is not read.
    void application(void* application, const quorvel::platform::QVValue::Dictionary& userInfo);

    // --- login statistics ---

    // Gives the device identifier sent with the login statistics ("deviceid"); none by default.
    void setDeviceIdentifierProvider(std::function<std::string()> provider);

    // --- previous version ---

    // Imports the previous version's conversations, groups, chat rooms and messages of the
    // logged-in user into the current database and removes what was imported. False when
    // nobody is logged in, true otherwise (also when something is left for a later call).
    bool migrateDatabaseToLatestSDK();
    [[deprecated("use migrateDatabaseToLatestSDK")]] bool dataMigrationTo3();

    [[deprecated("use uploadDebugLogToServerWithCompletion")]] void asyncUploadLogToServer(
        std::function<void()> success, std::function<void(std::shared_ptr<QVError>)> failure);
    [[deprecated("use registerWithUsername with a completion")]] void asyncRegisterWithUsername(
        const std::string& username, const std::string& password, std::function<void()> success,
        std::function<void(std::shared_ptr<QVError>)> failure);
    [[deprecated("use loginWithUsernamePasswordCompletion")]] void asyncLoginWithUsername(
        const std::string& username, const std::string& password, std::function<void()> success,
        std::function<void(std::shared_ptr<QVError>)> failure);
    [[deprecated("use logout with a completion")]] void asyncLogout(
        bool unbindDeviceToken, std::function<void()> success, std::function<void(std::shared_ptr<QVError>)> failure);

    // --- the client's own connection and account events (main queue) ---

    void connectionStateDidChange(QVConnectionState state) override;
    void userAccountDidLoginFromOtherDevice() override;
    void userAccountDidRemoveFromServer() override;
    void userDidForbidByServer() override;
    void userAccountDidForcedToLogout(std::shared_ptr<QVError> error) override;
    void didLoginFromOtherDevice() override;
    void didRemovedFromServer() override;

    // The client's internal state (opaque).
    struct State;
    // The state of the life-cycle hooks and the login statistics (opaque).
    struct AppState;

private:
    friend class qvsdk::QVClientSeam;

    QVClient();

    std::shared_ptr<QVError> _loginWithUsername(const std::string& username, const std::string& secret,
                                                bool isPassword);
    // The completion forms of the login: the call is made on the caller's thread, its work runs
    // on a worker.
    QV_HIDDEN void _loginWithCompletion(const std::string& username, const std::string& secret, bool isPassword,
                                        UserCompletion completion);
    // The login call `call`, in its turn (the caller holds it).
    QV_HIDDEN std::shared_ptr<QVError> _runLogin(uint64_t call, const std::string& username,
                                                 const std::string& secret, bool isPassword);
    std::shared_ptr<QVError> _checkArguments(const std::string& username, const std::string& secret, bool isToken,
                                             bool checkNetwork, std::string& trimmedName,
                                             std::string& trimmedSecret);
    void _autoLogin();
    QV_HIDDEN void _runAutoLogin(const std::string& username, const std::string& secret, bool byToken,
                                 uint64_t call);
    // Stores what the automatic login needs (the name and the token, never the password) when it
    // is on, else removes every stored credential; false when the store could not be written.
    // `options` and `token` (the session's) are read by the caller before it takes the change lock.
    bool _storeAutoLoginCredentials(const std::string& name, const std::shared_ptr<QVOptions>& options,
                                    const std::string& token);

    // The login's state (whether and who is logged in, what is kept for the next start, the
    // automatic-login setting as the library changes it) has one owner: these functions. Each
    // login, automatic login and logout is a call with a number (_beginLoginCall); a change names
    // the call it belongs to. Explicit logins and logouts run one at a time in the order they were
    // called (their turns are tasks of one serial queue), and the one whose turn it is makes its
    // changes; any other change is dropped (false) when another call was made since.
    enum class Forget { nothing, keptLogin, keptLoginAndSetting };
    // Numbers a call; for an explicit login or logout, also ends the wait of the automatic login of
    // start-up and queues `turn` (given the number) on the login queue in the same step. The turn
    // takes the login lock (a LoginTurn) for its work.
    QV_HIDDEN uint64_t _beginLoginCall(std::function<void(uint64_t)> turn);
    // Runs an explicit blocking login or logout on the caller's thread in its turn: once every
    // call made before it has run, while its task holds the login queue.
    QV_HIDDEN std::shared_ptr<QVError> _blockingLoginCall(
        const std::function<std::shared_ptr<QVError>(uint64_t)>& run);
    // The user reads as logged in as `name`. `tokenLogin` switches the automatic login off; `keep`
    // stores (or removes) what the automatic login of the next start needs.
    QV_HIDDEN bool _loginStateLoggedIn(uint64_t call, const std::string& name, bool tokenLogin, bool keep);
    // Nobody reads as logged in; `forget` also removes the kept login, and the setting.
    QV_HIDDEN bool _loginStateEnded(uint64_t call, Forget forget);
    // A call that failed and left the login that stood before it: that login is the call's now.
    QV_HIDDEN void _loginStateStands(uint64_t call);
    // The server has ended the login (on the core's callback thread, before the delegates hear).
    QV_HIDDEN void _serverEndedLogin();
    // An explicit login or logout ends the wait of the automatic login of start-up.
    QV_HIDDEN void _abandonAutoLogin();

    QV_HIDDEN std::shared_ptr<QVError> _logout(uint64_t call, bool unbindDeviceToken);
    void _sendAutoLoginResult(const std::shared_ptr<QVError>& error);
    void _loadDataFromDB();
    QV_HIDDEN void _cleanClientInfo(uint64_t call, Forget forget);
    // Cleans up a login the server ended, once, unless that was done already.
    QV_HIDDEN void _cleanServerEndedLogin(uint64_t call, Forget forget);
    // Removes the kept user name and credentials.
    QV_HIDDEN void _removeStoredLogin();
    void _initializeManagers();
    void _initConferenceManager();
    void _beginPingTimer();
    void _stopPingTimer();
    void _sendPing();
    std::string _storedToken();
    // The token of the current login (none while nobody is logged in).
    std::string _currentToken();
    // The core client; null before start-up.
    quorvel::QVChatClient* _core() const;
    // The call and conference managers when made, without making them.
    std::shared_ptr<QVCallManager> _callManagerIfMade();
    std::shared_ptr<QVConferenceManager> _conferenceManagerIfMade();
    std::shared_ptr<QVError> _checkWithUsername(const std::string& username, const std::string& password, int step);
    static void _finishServiceCheckWithType(int step, std::shared_ptr<QVError> error,
                                            const ServiceCheckCompletion& completion);
    std::shared_ptr<QVError> _checkAccount(const std::string& username, const std::string& password,
                                           std::string& trimmedName, std::string& trimmedPassword);

    std::shared_ptr<QVError> _updateDeviceInfo(const std::string& token);
    std::shared_ptr<QVError> _bindDeviceToken();
    std::shared_ptr<QVError> _unbindDeviceToken();
    int64_t _getRebindDelayInterval();
    void _rebindDeviceTokenAfterDelay(int64_t seconds);
    void _resetBindDeviceTokenRetryTime();
    static std::string _extractTokenFromRawData(const std::vector<uint8_t>& data);

    void _sendLoginStatisticsWithUsername(const std::string& username);
    void _startSetupLocationInfo();
    // Ends a pending location fix and drops a context not yet sent (logout, next login).
    void _stopSetupLocationInfo();
    void setLocationInfo(const quorvel::platform::QVValue::Dictionary& info);
    void _sendContextInfo(const quorvel::platform::QVValue::Dictionary& info, uint64_t contextSession);
    bool _locationReportDisabled() const;
    void _expireBackgroundTask();

    std::unique_ptr<State> _state;
    std::unique_ptr<AppState> _appState;
};
