/*
 * Runs conferences for the logged-in user: it asks the server for tickets and administration
 * through the call core, joins sessions through the media layer and passes their events to the
 * delegates. Requests run on the global queue and completions on the main queue. A generation
 * number, raised when the user changes or the login ends, is read when the application calls and
 * checked again before work takes effect. _lock guards the identity, the joined conference and the
 * session table; _mediaOrderLock orders joins against endLogin and is taken before _lock.
 */
#include "api/Call/ConferenceManager/QVConferenceManager.h"

#include <atomic>
#include <utility>

#include "api/Call/ConferenceManager/qvconferencemedia.h"
#include "api/Call/QVLog.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/Helper/QVApiConstants.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/MulticastDelegate/QVSessionBinding.h"
#include "src/call/qvcallinterfaces.h"
#include "src/call/qvcalltypes.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvjidutil.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/core/qvsessiontoken.h"
#include "src/runtime/qverror.h"

using quorvel::platform::DispatchQueue;
using quorvel::platform::QVValue;

namespace qvsdk {

namespace {
// One mutex guards the media override, the task gate and the administration hook. The slot
// functions return bare references, so they are to be used only while it is held.
std::mutex& conferenceMediaLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<QVConferenceMedia>& conferenceMediaSlot() {
    static std::shared_ptr<QVConferenceMedia>& media = *new std::shared_ptr<QVConferenceMedia>;  // never destroyed
    return media;
}
}  // namespace

// Gives the override when one is set, otherwise the default, which is fetched after the lock is
// released. A manager asks once, in its constructor, so a later setConferenceMedia affects only
// managers made after it.
std::shared_ptr<QVConferenceMedia> conferenceMedia() {
    {
        std::lock_guard<std::mutex> g(conferenceMediaLock());
        if (conferenceMediaSlot()) return conferenceMediaSlot();
    }
    return defaultConferenceMedia();
}

void setConferenceMedia(std::shared_ptr<QVConferenceMedia> media) {
    std::lock_guard<std::mutex> g(conferenceMediaLock());
    conferenceMediaSlot() = std::move(media);
}

namespace {
std::shared_ptr<const std::function<void()>>& conferenceTaskGateSlot() {
    static auto& gate = *new std::shared_ptr<const std::function<void()>>;  // never destroyed
    return gate;
}
}  // namespace

// An empty function removes the gate. The function is kept behind a shared pointer so that a run
// in progress can hold on to it while it is replaced.
void setConferenceTaskGate(std::function<void()> gate) {
    std::lock_guard<std::mutex> g(conferenceMediaLock());
    conferenceTaskGateSlot() = gate ? std::make_shared<const std::function<void()>>(std::move(gate)) : nullptr;
}

namespace {
std::shared_ptr<const std::function<void()>>& administrationHookSlot() {
    static auto& hook = *new std::shared_ptr<const std::function<void()>>;  // never destroyed
    return hook;
}
}  // namespace

void setConferenceAdministrationHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(conferenceMediaLock());
    administrationHookSlot() = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

namespace {
// Runs the administration hook, when one is set.
void passConferenceAdministrationHook() {
    // Copies the pointer under the lock and calls the hook outside it: the hook may block or set
    // another hook without a deadlock, and the copy keeps it alive until it returns.
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> g(conferenceMediaLock());
        hook = administrationHookSlot();
    }
    if (hook) (*hook)();
}

// Runs the test gate, when one is set.
void passConferenceTaskGate() {
    // Same pattern as the administration hook. The gate runs on the worker, so it can hold a task
    // back between the application's call and the task's own checks.
    std::shared_ptr<const std::function<void()>> gate;
    {
        std::lock_guard<std::mutex> g(conferenceMediaLock());
        gate = conferenceTaskGateSlot();
    }
    if (gate) (*gate)();
}
}  // namespace

// Hears the conference invitations the call core receives; the core calls it under its listener
// lock, which removal takes too, so the manager outlives every call.
class QVConferenceListener : public quorvel::QVCallConferenceListener {
public:
    // The pointer does not own the manager; the manager owns this listener and removes it from the
    // core in its destructor.
    explicit QVConferenceListener(QVConferenceManager* manager) : _manager(manager) {}
    void onReceiveInvite(const std::string& conferenceId, const std::string& password, const std::string& ext,
                         const std::string& inviter) override {
        (void)inviter;
        // An invitation without a conference id is dropped here. The inviter is not passed on to
        // the application.
        if (!_manager || conferenceId.empty()) return;
        _manager->didRecvInviteWithConfId(conferenceId, password, ext);
    }

private:
    QVConferenceManager* const _manager;
};

}  // namespace qvsdk

namespace {

std::shared_ptr<QVError> confError(int code, const char* text) {
    return QVError::errorWithDescription(text, code);
}

constexpr const char* kConfCallIdInvalid = "Call id is invalid";
constexpr const char* kConfCallNotExist = "Call does not exist";
constexpr const char* kConfCreateFailed = "Create conference failed";
constexpr const char* kConfInvalidTicket = "Invalid ticket";
constexpr const char* kConfUsernameInvalid = "Username is invalid";

// Completions go through here, so the application's block does not run inside the call that
// started the operation or under one of the manager's locks.
void confOnMain(std::function<void()> task) { DispatchQueue::main()->async(std::move(task)); }

// Requests wait for the server and so run on the global queue. Tasks may start late and in another
// order, which is why callers capture the login generation before they queue one.
void confOnGlobal(std::function<void()> task) {
    DispatchQueue::global()->async([task = std::move(task)] {
        qvsdk::passConferenceTaskGate();
        task();
    });
}

constexpr const char* kConfLoginEnded = "The login of this operation has ended";

// The error of an operation whose login ended before it ran.
std::shared_ptr<QVError> loginEndedError() { return confError(quorvel::QVError::USER_NOT_LOGIN, kConfLoginEnded); }

// Missing key, a value that is not text and an answer that is not a dictionary all read as empty
// text, so callers test for emptiness instead of handling a parse failure.
std::string confTextOf(const QVValue& dict, const char* key) {
    const QVValue* v = dict.isDictionary() ? dict.find(key) : nullptr;
    return v && v->isText() ? v->text() : std::string();
}

// Accepts a number or its text form, since either may be in an answer: 10 and "10" both give 10.
// Text without leading digits, a missing key and other kinds of value give 0.
int64_t confIntegerOf(const QVValue& dict, const char* key) {
    const QVValue* v = dict.isDictionary() ? dict.find(key) : nullptr;
    if (!v) return 0;
    if (v->isNumber()) return v->int64Value();
    if (v->isText()) return std::atoll(v->text().c_str());
    return 0;
}

// The value of a media result that is a text; empty otherwise.
std::string confMediaText(const QVMediaObject& result) {
    const auto* text = std::get_if<std::string>(&result);
    return text ? *text : std::string();
}

QVValue confTextArray(const std::vector<std::string>& texts) {
    QVValue::Array out;
    for (const auto& t : texts) out.emplace_back(t);
    return QVValue(std::move(out));
}

}  // namespace

// Has to be complete before the constructor below, which makes one, and before the methods that
// reach into its list.
struct QVConferenceManager::DelegateList {
    QVMulticastDelegate<QVConferenceManagerDelegate> list;
};

QVConferenceManager::QVConferenceManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)),
      _delegates(std::make_unique<DelegateList>()),
      _media(qvsdk::conferenceMedia()),
      _listener(std::make_unique<qvsdk::QVConferenceListener>(this)) {
    // Registered in the body, after the initialisers have made the delegate list and the listener.
    // There may be no call manager, in which case no invitations are heard.
    if (auto* calls = callManager()) calls->setCallConferenceListener(_listener.get());
    // Reports of one login never reach the application after it ended.
    _loginSource = qvsdk::coreLoginSource(client);
    // The list follows the same source of the current login that joinStep and passesGate use, so
    // the reports sent and the check on them agree about which login is meant.
    _delegates->list.bindToSession(qvsdk::loginSessionSource(_loginSource));
}

void qvsdk::QVConferenceLoginSeam::setLoginSource(QVConferenceManager& manager,
                                                  std::function<std::shared_ptr<quorvel::QVSessionToken>()> source) {
    {
        std::lock_guard<std::mutex> g(manager._lock);
        manager._loginSource = source;
    }
    // The member above takes a copy because the source is still needed here, where it is moved
    // into the binding. The binding is made without _lock.
    manager._delegates->list.bindToSession(qvsdk::loginSessionSource(std::move(source)));
}

QVConferenceManager::~QVConferenceManager() {
    {
        std::lock_guard<std::mutex> g(_lock);
        // A layer that was not started by this manager is not stopped; ensureMediaStarted sets the
        // flag.
        if (_mediaStarted && _media) _media->stop();
    }
    // Must come before the listener member is destroyed: removal waits for a call in progress, and
    // after it the core no longer holds the pointer.
    if (auto* calls = callManager()) calls->removeCallConferenceListener();
}

std::shared_ptr<QVConferenceManager> QVConferenceManager::initWithClient(quorvel::QVChatClient* client,
                                                                         std::shared_ptr<QVReachability> reachability) {
    return std::make_shared<QVConferenceManager>(client, std::move(reachability));
}

// The media layer starts with the first conference, not with the manager: a client that never
// takes part in one starts no media threads (and has none to stop when it goes).
void QVConferenceManager::ensureMediaStarted() {
    if (!_media) return;
    // Concurrent first joins wait here until the layer has started, so none of them asks an
    // unstarted layer for a session. shared_from_this needs a manager already owned by a shared
    // pointer, which rules out a start from the constructor.
    std::call_once(_mediaStart, [this] {
        _media->start(std::static_pointer_cast<QVMediaLoggerDelegate>(shared_from_this()));
        // Taken only after start has returned, so the layer is not started under _lock.
        std::lock_guard<std::mutex> g(_lock);
        _mediaStarted = true;
    });
}

// Null without a client and whenever the client has no call manager; each use below handles that
// case.
quorvel::QVCallManagerInterface* QVConferenceManager::callManager() const {
    return client_ ? client_->getCallManager() : nullptr;
}

// --- identity ---

void QVConferenceManager::setAppkey(const std::string& appkey, const std::string& username, const std::string& token) {
    std::lock_guard<std::mutex> g(_lock);
    // A renewed token for the same user keeps the generation, so joins in progress go on. After
    // endLogin the stored name is empty, so the next login counts as a change even for the same
    // user.
    if (username != _username) {
        // Another user (or none): the joined conference was the last user's, and so are the
        // joins still running.
        _joinedCall.reset();
        _joinedCallId.clear();
        _joinedLogin.reset();
        _joinedAwaitsLogin = false;
        ++_identityGeneration;
    }
    _appkey = appkey;
    _username = username;
    _token = token;
    // This is the uid sent with ticket requests: key "k" and name "ann" give "k_ann". It stays
    // empty unless both parts are present.
    _userId = !appkey.empty() && !username.empty() ? appkey + "_" + username : std::string();
}

// Reads the three under one lock, so an operation does not pair one user's id with the token or
// generation of another.
QVConferenceManager::Identity QVConferenceManager::identity() const {
    std::lock_guard<std::mutex> g(_lock);
    return Identity{_userId, _token, _identityGeneration};
}

void QVConferenceManager::setTokenSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> g(_lock);
    _tokenSource = std::move(source);
}

// A source, when set, takes precedence over the token captured in the identity. It answers for the
// login that is current when it is asked, so callers check the generation after this call.
std::string QVConferenceManager::tokenFor(const Identity& user) const {
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> g(_lock);
        source = _tokenSource;
    }
    // Asked without the lock: the source may wait for the client.
    return source ? source() : user.token;
}

// The answer can be outdated as soon as the lock is released. That is enough before a request;
// joinStep repeats the comparison under the locks that endLogin takes.
bool QVConferenceManager::isCurrent(uint64_t generation) const {
    std::lock_guard<std::mutex> g(_lock);
    return generation == _identityGeneration;
}

// A join still running: its caller's completion, called once, by the join's end or by the end of
// the login, whichever comes first.
struct QVConferenceManager::PendingJoin {
    PendingJoin(JoinDone d, std::string pw) : done(std::move(d)), password(std::move(pw)) {}
    bool finish(std::shared_ptr<QVCallConference> conference, const std::string& password,
                std::shared_ptr<QVError> error) {
        // The exchange lets exactly one caller through, so the join's end and the login's end may
        // race without a second completion. A loser gets false and its result is dropped.
        if (finished.exchange(true)) return false;
        done(std::move(conference), password, std::move(error));
        return true;
    }
    const JoinDone done;
    const std::string password;
    std::atomic<bool> finished{false};
};

void QVConferenceManager::endLogin() {
    // Held to the end, so a join either is in the table before the swap below and is exited here,
    // or starts after it and is refused by its generation.
    std::lock_guard<std::mutex> order(_mediaOrderLock);
    std::map<std::string, OwnSession> sessions;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Raised together with clearing the user: queued tasks and running joins that carry the
        // older number fail their check from here on. The application key is left as it is.
        ++_identityGeneration;
        _username.clear();
        _token.clear();
        _userId.clear();
        _joinedCall.reset();
        _joinedCallId.clear();
        _joinedLogin.reset();
        _joinedAwaitsLogin = false;
        // Moving the table out empties it for join callbacks still to come and gives this function
        // sole use of the entries, so the loop can run without _lock.
        sessions.swap(_sessions);
    }
    for (auto& [callId, own] : sessions) {
        // An entry without a join is a session already joined: it has no completion left to call
        // but still has to be exited. The refusal comes first, so a join result caused by the exit
        // finds the completion already used.
        if (own.join) own.join->finish(nullptr, own.join->password, loginEndedError());
        if (_media) _media->exit(own.session, nullptr);
    }
}

// Removes the entry without exiting the session, for sessions that have closed already. An unknown
// id changes nothing.
void QVConferenceManager::forgetSession(const std::string& callId) {
    std::lock_guard<std::mutex> g(_lock);
    _sessions.erase(callId);
}

std::string QVConferenceManager::appkey() const {
    std::lock_guard<std::mutex> g(_lock);
    return _appkey;
}

std::string QVConferenceManager::username() const {
    std::lock_guard<std::mutex> g(_lock);
    return _username;
}

// Asks the token source when one is set, so it can wait; token() below returns the stored text
// only.
bool QVConferenceManager::hasToken() const {
    return !tokenFor(identity()).empty();
}

std::string QVConferenceManager::userId() const {
    std::lock_guard<std::mutex> g(_lock);
    return _userId;
}

std::string QVConferenceManager::token() const {
    std::lock_guard<std::mutex> g(_lock);
    return _token;
}

std::shared_ptr<QVCallConference> QVConferenceManager::joinedCall() const {
    std::lock_guard<std::mutex> g(_lock);
    return _joinedCall;
}

std::string QVConferenceManager::joinedCallId() const {
    std::lock_guard<std::mutex> g(_lock);
    return _joinedCallId;
}

int32_t QVConferenceManager::mode() const {
    std::lock_guard<std::mutex> g(_lock);
    return _mode;
}

void QVConferenceManager::setMode(int32_t mode) {
    std::lock_guard<std::mutex> g(_lock);
    _mode = mode;
}

// Joins the parts as setAppkey does for the user id: "k" and "ann" give "k_ann". Nothing is
// checked, so an empty part still leaves the underscore.
std::string QVConferenceManager::getMemberNameWithAppkey(const std::string& appkey, const std::string& username) const {
    return appkey + "_" + username;
}

// --- delegates ---

void QVConferenceManager::addDelegate(const std::shared_ptr<QVConferenceManagerDelegate>& delegate,
                                      quorvel::platform::DispatchQueuePtr delegateQueue) {
    if (!delegate) return;
    // Without a queue of its own a delegate is called on the main queue.
    _delegates->list.addDelegate(delegate, delegateQueue ? std::move(delegateQueue) : DispatchQueue::main());
}

void QVConferenceManager::removeDelegate(const std::shared_ptr<QVConferenceManagerDelegate>& delegate) {
    if (!delegate) return;
    _delegates->list.removeDelegate(delegate);
}

// --- administration requests ---

QVValue QVConferenceManager::_requestWithOp(int32_t op, const QVValue& params, std::shared_ptr<QVError>* error) {
    // Parameters that are not a dictionary count as none. The terminal entry is added last and
    // replaces one of the same name from the caller.
    QVValue::Dictionary body = params.isDictionary() ? params.dictionary() : QVValue::Dictionary();
    body["terminal"] = QVValue(QVValue::Dictionary{{"os", QVValue("iOS")}, {"version", QVValue("3.5.1")}});
    std::string text;
    // A body that cannot be written as JSON is sent as empty text; the failure is not reported
    // separately.
    if (!QVValue(std::move(body)).toJson(text)) text.clear();
    quorvel::QVError coreError(0, "");
    std::string answer;
    if (auto* calls = callManager()) {
        // The calling thread waits in this request, so the operations in this file reach it from
        // the global queue.
        quorvel::platform::BlockingScope blocking;  // the request waits on the server
        answer = calls->requestMediaFromServer(static_cast<quorvel::QVMediaRestOp>(op), text, coreError);
    } else {
        // Without a call manager nothing is sent, and the request fails with the general error
        // instead of looking like an empty answer.
        coreError.mErrorCode = quorvel::QVError::GENERAL_ERROR;
    }
    if (coreError.mErrorCode != 0) {
        if (error) *error = qvsdk::errorWithCoreError(&coreError);
        return QVValue();
    }
    // Clears an error the caller's variable may still hold, so null reliably means that the server
    // answered.
    if (error) *error = nullptr;
    QVValue parsed;
    // Bounds how many values the parser may take from the answer, which limits the memory one
    // answer can use.
    size_t budget = qvsdk::kConferenceAnswerMaxValues;
    // An answer that cannot be read gives an empty value with no error. Callers therefore have to
    // test the fields they need as well as the error.
    if (!QVValue::fromJson(answer, parsed, budget)) return QVValue();
    return parsed;
}

// Queries a conference without joining it. The record has no media session, so its callId is empty
// and its role 0, and it does not become the joined conference. Null for both conference and error
// means that the request succeeded but the answer held no usable "confr".
void QVConferenceManager::getConference(const std::string& confId, const std::string& password,
                                        QVConferenceCompletion completion) {
    auto finish = [completion](std::shared_ptr<QVCallConference> conference, std::shared_ptr<QVError> error) {
        if (completion) confOnMain([completion, conference, error] { completion(conference, error); });
    };
    if (confId.empty()) {
        finish(nullptr, confError(QVConferenceError::CallInvalidId, kConfCallIdInvalid));
        return;
    }
    auto self = shared_from_this();
    confOnGlobal([self, confId, password, finish] {
        std::shared_ptr<QVError> error;
        const QVValue answer = self->_requestWithOp(
            quorvel::MEDIA_REST_SELECT_CONFERENCE,
            QVValue(QVValue::Dictionary{{"confrId", QVValue(confId)}, {"password", QVValue(password)}}), &error);
        std::shared_ptr<QVCallConference> conference;
        const QVValue* confr = answer.isDictionary() ? answer.find("confr") : nullptr;
        if (!error && confr && confr->isDictionary() && !confr->dictionary().empty()) {
            conference = QVCallConference::init();
            conference->setNameAppkey(self->clientAppkey());
            const QVValue* id = confr->find("id");
            if (id && id->isText()) {
                // The server may send the id as a number; its own text is kept, so a long id is
                // not rounded on the way.
                conference->setConferenceId(id->text());
            } else if (id && id->isNumber()) {
                conference->setConferenceId(id->numberText());
            }
            conference->setType(confIntegerOf(*confr, "type"));
            conference->setMemberCount(confIntegerOf(*confr, "memTotal"));
            std::vector<std::string> admins;
            const QVValue* list = confr->find("admins");
            if (list && list->isArray()) {
                for (const auto& a : list->array()) {
                    // Entries that are not text are skipped, so the list can be shorter than the
                    // one in the answer.
                    if (a.isText()) admins.push_back(a.text());
                }
            }
            conference->setAdminIds(std::move(admins));
        }
        finish(conference, error);
    });
}

void QVConferenceManager::changeMemberRoleWithConfId(const std::string& confId,
                                                     const std::vector<std::string>& memberNames, int64_t role,
                                                     QVConferenceErrorCompletion completion) {
    // Keeps the manager alive until the queued task has run.
    auto self = shared_from_this();
    // The caller's login and joined conference (read in this order), whenever the task runs.
    const uint64_t generation = identity().generation;
    // If the login ends between the two reads, the generation is the older one and the task
    // refuses. Read the other way round, the new login's number could go with the old login's
    // conference.
    const auto joined = joinedCall();
    confOnGlobal([self, generation, joined, confId, memberNames, role, completion] {
        std::shared_ptr<QVError> error;
        // Checked first, so an operation of an ended login reports that and not a wrong conference
        // id.
        if (!self->isCurrent(generation)) {
            error = loginEndedError();
        } else if (confId.empty() || !joined || joined->confId() != confId) {
            // The request carries a role token and no conference id, so the id has to match here;
            // otherwise the change would be made in the joined conference instead of the one
            // named.
            error = confError(QVConferenceError::CallInvalidId, kConfCallIdInvalid);
        } else if (memberNames.empty()) {
            // Nothing to change.
        } else if (joined->roleToken().empty()) {
            // A conference joined without being its admin has no role token, so nothing is sent.
            error = confError(quorvel::QVError::USER_PERMISSION_DENIED, kConfCallIdInvalid);
        } else {
            self->_requestWithOp(quorvel::MEDIA_REST_CHANGE_ROLES,
                                 QVValue(QVValue::Dictionary{{"roleToken", QVValue(joined->roleToken())},
                                                             {"role", QVValue::int64(role)},
                                                             {"uids", confTextArray(memberNames)}}),
                                 &error);
        }
        // Also reached by an empty name list, which completes with no error and without a request.
        if (completion) confOnMain([completion, error] { completion(error); });
    });
}

std::shared_ptr<QVError> QVConferenceManager::administrationCheck(const std::string& confId,
                                                                 std::string* roleToken) const {
    // One read: the conference checked and the role token sent are the same conference's, even
    // when a join of another one completes meanwhile.
    const auto joined = joinedCall();
    if (confId.empty() || !joined || joined->confId() != confId) {
        // Covers an empty id, no joined conference and a different one. An empty id is tested
        // separately because a conference joined by ticket has an empty id too and would match it.
        return confError(QVConferenceError::CallInvalidId, kConfCallIdInvalid);
    }
    std::string token = joined->roleToken();
    if (token.empty()) return confError(quorvel::QVError::USER_PERMISSION_DENIED, kConfCallIdInvalid);
    // Written only on success; on an error the caller's text is left unchanged.
    if (roleToken) *roleToken = std::move(token);
    return nullptr;
}

void QVConferenceManager::kickMemberWithConfId(const std::string& confId, const std::vector<std::string>& memberNames,
                                               QVConferenceErrorCompletion completion) {
    // The caller's login: read before the joined conference, so that a login that ends in between
    // is seen by the task.
    const uint64_t generation = identity().generation;
    std::string roleToken;
    auto error = administrationCheck(confId, &roleToken);
    // Runs after the role token was read and before the task is queued. A login that ends in this
    // gap is caught by the generation check in the task.
    qvsdk::passConferenceAdministrationHook();
    // An empty name list ends here with a null error, which is success, but only after the
    // conference and the right to administer it were checked.
    if (error || memberNames.empty()) {
        if (completion) confOnMain([completion, error] { completion(error); });
        return;
    }
    auto self = shared_from_this();
    confOnGlobal([self, generation, roleToken, memberNames, completion] {
        std::shared_ptr<QVError> error;
        // The captured token belongs to the login of the call; without this check it could be sent
        // after another user has logged in.
        if (!self->isCurrent(generation)) {
            error = loginEndedError();
        } else {
            self->_requestWithOp(quorvel::MEDIA_REST_KICK_MEMBER,
                                 QVValue(QVValue::Dictionary{{"roleToken", QVValue(roleToken)},
                                                             {"uids", confTextArray(memberNames)}}),
                                 &error);
        }
        if (completion) confOnMain([completion, error] { completion(error); });
    });
}

void QVConferenceManager::destroyConferenceWithId(const std::string& confId, QVConferenceErrorCompletion completion) {
    // The caller's login: read before the joined conference, so that a login that ends in between
    // is seen by the task.
    const uint64_t generation = identity().generation;
    std::string roleToken;
    auto error = administrationCheck(confId, &roleToken);
    qvsdk::passConferenceAdministrationHook();
    // Unlike a kick there is no list that could be empty, so an error is the only reason not to
    // queue the request.
    if (error) {
        if (completion) confOnMain([completion, error] { completion(error); });
        return;
    }
    auto self = shared_from_this();
    confOnGlobal([self, generation, roleToken, completion] {
        std::shared_ptr<QVError> error;
        if (!self->isCurrent(generation)) {
            error = loginEndedError();
        } else {
            // Only asks the server to disband. The joined conference is not cleared here; that
            // happens when it is left or the login ends.
            self->_requestWithOp(quorvel::MEDIA_REST_DISBAND_CONFERENCE,
                                 QVValue(QVValue::Dictionary{{"roleToken", QVValue(roleToken)}}), &error);
        }
        if (completion) confOnMain([completion, error] { completion(error); });
    });
}

// --- create, join, leave, invite ---

void QVConferenceManager::joinStep(const std::string& confId, const std::string& password, const std::string& ticket,
                                   uint64_t generation, JoinDone done) {
    // The shared last part of creating and joining: makes a session from the ticket, enters it in
    // the table and joins. Callers run it on the global queue and pass a done that merely queues
    // work, since it can be called under the manager's locks. An empty confId leaves the
    // conference without an id.
    std::shared_ptr<QVMediaSession> session;
    ensureMediaStarted();
    // An empty ticket gives no session and ends as CallCreateFailed. Creation relies on this,
    // since it does not test the ticket itself.
    if (_media && !ticket.empty()) {
        session = _media->newSession(ticket, std::static_pointer_cast<QVMediaSessionDelegate>(shared_from_this()),
                                     DispatchQueue::main());
    }
    if (!session) {
        done(nullptr, password, confError(QVConferenceError::CallCreateFailed, kConfCreateFailed));
        return;
    }
    auto self = shared_from_this();
    auto pending = std::make_shared<PendingJoin>(std::move(done), password);
    // The session's instance id is the key of the table and is later compared with the id of the
    // joined conference.
    const std::string callId = session->instanceId();
    // The login the conference's events belong to: the core's current one, read before the check
    // of the caller's login below (a login ends in the core before its end reaches this manager).
    std::function<std::shared_ptr<quorvel::QVSessionToken>()> loginSource;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Copied under the lock and called outside it, because the source goes to the core, which
        // may take locks of its own.
        loginSource = _loginSource;
    }
    const std::shared_ptr<quorvel::QVSessionToken> login = loginSource ? loginSource() : nullptr;
    // The check of the login, the entry in the table and the join are one step against the end
    // of the login: either the login has ended and nothing is joined, or the exit that its end
    // queues comes after this join.
    std::lock_guard<std::mutex> order(_mediaOrderLock);
    bool registered = false;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (generation != _identityGeneration) {
            // Called with both locks held, so done must not take them again; the callbacks given
            // in this file only queue the completion. The session has not been joined and needs no
            // exit.
            pending->finish(nullptr, password, loginEndedError());
            return;
        }
        // A session already in the table (the same ticket twice) stays there; the media refuses
        // the second join.
        registered = _sessions.emplace(callId, OwnSession{session, pending}).second;
    }
    // The callback holds the manager, the session and the pending join, so all three live until
    // the media layer answers.
    _media->join(session, nullptr,
                 [self, session, callId, confId, pending, generation, registered, login](
                     const QVMediaObject&, const std::shared_ptr<QVMediaError>& mediaError) {
                     auto error = QVConferenceError::errorWithMediaError(mediaError);
                     std::shared_ptr<QVCallConference> conference;
                     if (!error) {
                         // Built before the lock is taken, because conferenceOver reads the
                         // application key under the same non-recursive lock.
                         conference = self->conferenceOver(session);
                         if (!confId.empty()) conference->setConferenceId(confId);
                     }
                     {
                         std::lock_guard<std::mutex> g(self->_lock);
                         if (generation != self->_identityGeneration) {
                             // The login ended meanwhile: its end refused this join and left the
                             // session (a no-op here when it did so already).
                             conference.reset();
                             error = loginEndedError();
                         } else if (registered) {
                             auto own = self->_sessions.find(callId);
                             // Changes the entry only if it still holds this very join: endLogin
                             // may have emptied the table or a passive close removed the session
                             // meanwhile.
                             if (own != self->_sessions.end() && own->second.join == pending) {
                                 if (error) {
                                     self->_sessions.erase(own);
                                 } else {
                                     // The session stays in the table so that endLogin can exit
                                     // it; only the pending completion goes, since this callback
                                     // finishes it.
                                     own->second.join.reset();
                                 }
                             }
                         }
                         if (conference) {
                             // Set only on success. From here passesGate lets the session's events
                             // through, and another conference joined earlier stops reporting.
                             self->_joinedCall = conference;
                             self->_joinedCallId = conference->callId();
                             self->_joinedLogin = login;
                             // A user whose automatic login has not reached the core yet.
                             self->_joinedAwaitsLogin = !login && !self->_username.empty();
                         }
                     }
                     // Runs after the lock is released and after the joined state is set, so the
                     // application finds the conference joined in its completion. When the login
                     // ended first, the completion was already called and this does nothing.
                     pending->finish(conference, pending->password, error);
                 });
}

// Asks for a ticket for a new conference and hands it to joinStep. On success the completion
// receives the conference and the password from the server's answer; failures before that answer
// give empty text.
void QVConferenceManager::createAndJoinConferenceWithType(int64_t type, const std::string& password,
                                                          QVConferenceCreateCompletion completion) {
    auto self = shared_from_this();
    const Identity user = identity();  // the caller's user, whenever the task runs
    confOnGlobal([self, user, type, password, completion] {
        auto finish = [completion](std::shared_ptr<QVCallConference> conference, const std::string& pw,
                                   std::shared_ptr<QVError> error) {
            if (completion) confOnMain([completion, conference, pw, error] { completion(conference, pw, error); });
        };
        // Read before the check, so that a token of the next login is never sent; a user's login
        // that gives no token has ended (a logout clears the user before it ends her requests), and
        // a request without one is never sent.
        const std::string token = self->tokenFor(user);
        if (!self->isCurrent(user.generation) || (token.empty() && !user.userId.empty())) {
            finish(nullptr, std::string(), loginEndedError());
            return;
        }
        std::shared_ptr<QVError> error;
        // Sends a conference type and no "confrId"; joining an existing conference sends the id
        // instead through the same operation.
        const QVValue answer = self->_requestWithOp(
            quorvel::MEDIA_REST_TICKET,
            QVValue(QVValue::Dictionary{{"uid", QVValue(user.userId)},
                                        {"token", QVValue(token)},
                                        {"confrType", QVValue::int64(type)},
                                        {"password", QVValue(password)}}),
            &error);
        if (error) {
            finish(nullptr, std::string(), error);
            return;
        }
        const std::string roleToken = confTextOf(answer, "roleToken");
        const std::string answeredPassword = confTextOf(answer, "password");
        // The values are taken as they come: a missing id leaves the conference without one, and a
        // missing ticket fails in joinStep.
        self->joinStep(confTextOf(answer, "confrId"), answeredPassword, confTextOf(answer, "ticket"), user.generation,
                       [finish, roleToken, answeredPassword](std::shared_ptr<QVCallConference> conference,
                                                             const std::string&, std::shared_ptr<QVError> joinError) {
                           // This is the object joinStep has stored as the joined conference, so
                           // the administration methods see the token too. It is set before the
                           // completion is queued, so the application can administer the
                           // conference from there.
                           if (conference) conference->setRoleToken(roleToken);
                           finish(conference, answeredPassword, joinError);
                       });
    });
}

void QVConferenceManager::createAndJoinConferenceWithPassword(const std::string& password,
                                                              QVConferenceCreateCompletion completion) {
    // Mode 0 creates type 10 and any other mode type 11. The mode is read now, so a later setMode
    // does not affect this call.
    createAndJoinConferenceWithType(mode() != 0 ? 11 : 10, password, std::move(completion));
}

// Exchanges the id and password for a ticket and joins with it. The caller's password is also
// handed to joinStep, but the completion reports only the conference and the error.
void QVConferenceManager::joinConferenceWithConfId(const std::string& confId, const std::string& password,
                                                   QVConferenceCompletion completion) {
    auto self = shared_from_this();
    const Identity user = identity();  // the caller's user, whenever the task runs
    confOnGlobal([self, user, confId, password, completion] {
        auto finish = [completion](std::shared_ptr<QVCallConference> conference, std::shared_ptr<QVError> error) {
            if (completion) confOnMain([completion, conference, error] { completion(conference, error); });
        };
        // Tested before the token source is asked, so a bad id costs neither a wait nor a request.
        if (confId.empty()) {
            finish(nullptr, confError(QVConferenceError::CallInvalidId, kConfCallIdInvalid));
            return;
        }
        // Read before the check, so that a token of the next login is never sent; nor is a
        // request without one (see createAndJoinConferenceWithType).
        const std::string token = self->tokenFor(user);
        if (!self->isCurrent(user.generation) || (token.empty() && !user.userId.empty())) {
            finish(nullptr, loginEndedError());
            return;
        }
        std::shared_ptr<QVError> error;
        const QVValue answer = self->_requestWithOp(
            quorvel::MEDIA_REST_TICKET,
            QVValue(QVValue::Dictionary{{"uid", QVValue(user.userId)},
                                        {"token", QVValue(token)},
                                        {"confrId", QVValue(confId)},
                                        {"password", QVValue(password)}}),
            &error);
        if (error) {
            finish(nullptr, error);
            return;
        }
        const std::string ticket = confTextOf(answer, "ticket");
        // Reported as an invalid ticket here; joinStep would turn the same case into a failed
        // creation.
        if (ticket.empty()) {
            finish(nullptr, confError(QVConferenceError::CallInvalidTicket, kConfInvalidTicket));
            return;
        }
        // The server gives an admin of the conference (its creator joining again) its role token:
        // he keeps his right to administer it.
        const std::string roleToken = confTextOf(answer, "roleToken");
        self->joinStep(confId, password, ticket, user.generation,
                       [finish, roleToken](std::shared_ptr<QVCallConference> conference, const std::string&,
                                           std::shared_ptr<QVError> joinError) {
                           // Other members get no token, and their conference keeps the empty one
                           // that the administration methods refuse.
                           if (conference && !roleToken.empty()) conference->setRoleToken(roleToken);
                           finish(conference, joinError);
                       });
    });
}

// Skips the request, since the ticket is already there. No conference id is known, so confId()
// stays empty: the administration methods and invitations refuse such a conference.
void QVConferenceManager::joinConferenceWithTicket(const std::string& ticket, QVConferenceCompletion completion) {
    auto self = shared_from_this();
    const uint64_t generation = identity().generation;  // the caller's login, whenever the task runs
    confOnGlobal([self, generation, ticket, completion] {
        self->joinStep(std::string(), std::string(), ticket, generation,
                       [completion](std::shared_ptr<QVCallConference> conference, const std::string&,
                                    std::shared_ptr<QVError> error) {
                           if (completion) confOnMain([completion, conference, error] { completion(conference, error); });
                       });
    });
}

void QVConferenceManager::leaveConference(std::shared_ptr<QVCallConference> conference,
                                          QVConferenceErrorCompletion completion) {
    auto session = conference ? conference->getMediaSession() : nullptr;
    // A record from getConference has no media session and so ends here with CallNotExist.
    if (!session || !_media) {
        auto error = confError(QVConferenceError::CallNotExist, kConfCallNotExist);
        if (completion) confOnMain([completion, error] { completion(error); });
        return;
    }
    // The callback holds the manager, because it updates the joined state when the exit is
    // answered.
    auto self = shared_from_this();
    const std::string callId = conference->callId();
    _media->exit(session, [self, callId, completion](const QVMediaObject&,
                                                     const std::shared_ptr<QVMediaError>& mediaError) {
        auto error = QVConferenceError::errorWithMediaError(mediaError);
        // A session the media manager no longer has (the server ended the conference: disbanded,
        // kicked), or one that closed without its exit going out (its socket did not come back:
        // -109, -108), is not joined either: the error still tells the caller.
        const int mediaCode = mediaError ? mediaError->code() : 0;
        // The raw code is needed: -109 becomes the general error 1, which other media failures
        // share. After other errors the session counts as still joined and stays in the table, so
        // it can be left again.
        if (!error || error->code() == QVConferenceError::CallNotExist || mediaCode == -109 || mediaCode == -108) {
            std::lock_guard<std::mutex> g(self->_lock);
            self->_sessions.erase(callId);
            // Another conference may have been joined since; leaving the older one must not clear
            // it.
            if (!self->_joinedCallId.empty() && self->_joinedCallId == callId) {
                self->_joinedCall.reset();
                self->_joinedCallId.clear();
                self->_joinedLogin.reset();
                self->_joinedAwaitsLogin = false;
            }
        }
        if (completion) confOnMain([completion, error] { completion(error); });
    });
}

// Runs on the caller's thread, without a queue or completion. It needs a conference with an id but
// does not ask whether it is the joined one.
void QVConferenceManager::inviteUserToJoinConference(std::shared_ptr<QVCallConference> conference,
                                                     const std::string& userName, const std::string& password,
                                                     const std::string& ext, std::shared_ptr<QVError>* error) {
    std::shared_ptr<QVError> result;
    if (!conference || conference->confId().empty()) {
        result = confError(QVConferenceError::CallNotExist, kConfCallNotExist);
    } else if (userName.empty()) {
        result = confError(quorvel::QVError::INVALID_USER_NAME, kConfUsernameInvalid);
    } else if (auto* calls = callManager()) {
        quorvel::QVError coreError(0, "");
        calls->inviteUserToJoinConference(conference->confId(), userName, password, ext, coreError);
        result = qvsdk::errorWithCoreError(&coreError);
    } else {
        result = confError(quorvel::QVError::GENERAL_ERROR, kConfCallNotExist);
    }
    // Written on success too, as null, so an older error in the caller's variable does not remain.
    if (error) *error = result;
}

// --- events ---

std::shared_ptr<QVCallConference> QVConferenceManager::conferenceOver(const std::shared_ptr<QVMediaSession>& session) const {
    // Makes a new record for each event, with the same callId as the joined conference but without
    // its confId and role token. Compare conferences by callId, not by pointer.
    auto conference = QVCallConference::initWithMediaSession(session);
    conference->setNameAppkey(clientAppkey());
    return conference;
}

std::shared_ptr<QVCallStream> QVConferenceManager::streamOver(const std::shared_ptr<QVMediaStream>& stream) const {
    auto record = QVCallStream::initWithMediaStream(stream);
    // A missing stream gives null, which has no key to set.
    if (record) record->setNameAppkey(clientAppkey());
    return record;
}

// Decides whether an event is reported: there must be a delegate, and the session must be the
// joined one. The login is written only when the result is true. It can also complete the login of
// a conference joined before the automatic login had finished.
bool QVConferenceManager::passesGate(const std::shared_ptr<QVMediaSession>& session,
                                     std::shared_ptr<quorvel::QVSessionToken>* login) const {
    if (!session || _delegates->list.count() == 0) return false;
    const std::string callId = session->instanceId();
    std::function<std::shared_ptr<quorvel::QVSessionToken>()> loginSource;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Before a join succeeds the joined id is empty, so events that arrive during the join are
        // dropped.
        if (_joinedCallId.empty() || callId != _joinedCallId) return false;
        if (!_joinedAwaitsLogin) {
            *login = _joinedLogin;
            return true;
        }
        loginSource = _loginSource;
    }
    // Joined while this user's automatic login was under way: the login the core has made since,
    // if any, is that one (the end of a login, or another user, clears the joined conference).
    auto current = loginSource ? loginSource() : nullptr;
    std::lock_guard<std::mutex> g(_lock);
    // Checked again because the lock was released while the source was asked, and the conference
    // may have been left or the login ended in that time.
    if (_joinedCallId.empty() || callId != _joinedCallId) return false;
    // Another thread may have stored the login already, and a login that is no longer live must
    // not be kept. If none is found, the wait stays on and the next event tries again.
    if (_joinedAwaitsLogin && current && current->live()) {
        _joinedLogin = std::move(current);
        _joinedAwaitsLogin = false;
    }
    *login = _joinedLogin;
    return true;
}

// Uses the client's key of the moment, the same one that conferenceOver and streamOver put into
// their records.
std::string QVConferenceManager::userNameOf(const std::string& memberName) const {
    return quorvel::QVJidUtil::userIdFromjid(memberName, clientAppkey());
}

std::string QVConferenceManager::clientAppkey() const {
    // Given by the client with the login (`setAppkey`).
    return appkey();
}

void QVConferenceManager::onQMediaSessionJoinMember(const std::shared_ptr<QVMediaSession>& session,
                                                    const std::shared_ptr<QVMediaMember>& member) {
    std::shared_ptr<quorvel::QVSessionToken> login;
    // The member is tested first, so an event without one does not trigger the gate's search for a
    // login.
    if (!member || !passesGate(session, &login)) return;
    // Has to be in place before the sends, as it marks them as belonging to the login of the gate,
    // which need not be the current one.
    quorvel::QVEventLogin scope(login);
    auto conference = conferenceOver(session);
    // Each join is reported twice, by user name and then as a member record, so a delegate that
    // implements both hears of the same person twice.
    _delegates->list.send(&QVConferenceManagerDelegate::userDidJoin, conference, userNameOf(member->memberName()));
    _delegates->list.send(&QVConferenceManagerDelegate::memberDidJoin, conference, QVCallMember::initWithMediaMember(member));
}

void QVConferenceManager::onQMediaSessionExitMember(const std::shared_ptr<QVMediaSession>& session,
                                                    const std::shared_ptr<QVMediaMember>& member) {
    std::shared_ptr<quorvel::QVSessionToken> login;
    if (!member || !passesGate(session, &login)) return;
    quorvel::QVEventLogin scope(login);
    auto conference = conferenceOver(session);
    // Reported in the same two forms and order as a join.
    _delegates->list.send(&QVConferenceManagerDelegate::userDidLeave, conference, userNameOf(member->memberName()));
    _delegates->list.send(&QVConferenceManagerDelegate::memberDidLeave, conference,
                    QVCallMember::initWithMediaMember(member));
}

void QVConferenceManager::onQMediaSessionRoleUpdated(const std::shared_ptr<QVMediaSession>& session) {
    std::shared_ptr<quorvel::QVSessionToken> login;
    if (!passesGate(session, &login)) return;
    quorvel::QVEventLogin scope(login);
    // The event carries no role; the delegate reads it from the conference, whose role() asks the
    // session.
    _delegates->list.send(&QVConferenceManagerDelegate::roleDidChanged, conferenceOver(session));
}

void QVConferenceManager::onQMediaSessionAddStream(const std::shared_ptr<QVMediaSession>& session,
                                                   const std::shared_ptr<QVMediaStream>& stream) {
    std::shared_ptr<quorvel::QVSessionToken> login;
    if (!stream || !passesGate(session, &login)) return;
    quorvel::QVEventLogin scope(login);
    _delegates->list.send(&QVConferenceManagerDelegate::streamDidUpdateAddStream,
                    conferenceOver(session), streamOver(stream));
}

void QVConferenceManager::onQMediaSessionRemoveStream(const std::shared_ptr<QVMediaSession>& session,
                                                      const std::shared_ptr<QVMediaStream>& stream) {
    std::shared_ptr<quorvel::QVSessionToken> login;
    if (!stream || !passesGate(session, &login)) return;
    quorvel::QVEventLogin scope(login);
    // The stream is gone: its subscription, if any, goes first; its result is not reported.
    if (_media) _media->unsubscribe(session, stream->streamId(), nullptr);
    _delegates->list.send(&QVConferenceManagerDelegate::streamDidUpdateRemoveStream,
                    conferenceOver(session), streamOver(stream));
}

void QVConferenceManager::onQMediaSessionUpdateStream(const std::shared_ptr<QVMediaSession>& session,
                                                      const std::shared_ptr<QVMediaStream>& stream) {
    std::shared_ptr<quorvel::QVSessionToken> login;
    // The gate also keeps the stream events of a conference that was left or replaced from the
    // application.
    if (!stream || !passesGate(session, &login)) return;
    quorvel::QVEventLogin scope(login);
    _delegates->list.send(&QVConferenceManagerDelegate::streamDidUpdateStream,
                    conferenceOver(session), streamOver(stream));
}

void QVConferenceManager::onQMediaSessionPassiveCloseReasonDesc(const std::shared_ptr<QVMediaSession>& session,
                                                                int32_t reason, const std::string& desc) {
    // The server ended the session: there is nothing left to leave at the end of the login.
    if (session) forgetSession(session->instanceId());
    std::shared_ptr<quorvel::QVSessionToken> login;
    // forgetSession above leaves the joined conference in place; otherwise this check would stop
    // the report of its end. leaveConference clears it later.
    if (!passesGate(session, &login)) return;
    quorvel::QVEventLogin scope(login);
    // A code outside the end reasons is a failure (a session that could not reconnect or re-enter
    // in time, an expired session): the application hears it as an error.
    std::shared_ptr<QVError> error;
    // Codes from -411 to -400, and 0, count as ordinary ends without an error. For example -405
    // gives reason 5 and no error, while -504 gives reason 0 with the public error 815.
    if (reason != 0 && (reason < -411 || reason > -400)) {
        error = std::make_shared<QVError>(desc, QVConferenceError::publicCodeForMediaCode(reason));
    }
    _delegates->list.send(&QVConferenceManagerDelegate::conferenceDidEnd, conferenceOver(session),
                    static_cast<int32_t>(QVConferenceError::endReasonForMediaReason(reason)), error);
}

void QVConferenceManager::onQMediaSessionNoticeArg1Arg2Arg3(const std::shared_ptr<QVMediaSession>& session,
                                                            int32_t code, const QVMediaObject& arg1,
                                                            const QVMediaObject& arg2, const QVMediaObject& arg3) {
    (void)arg2;
    std::shared_ptr<quorvel::QVSessionToken> login;
    // Applies to all notices, so codes from a session that is not the joined one are ignored.
    if (!passesGate(session, &login)) return;
    quorvel::QVEventLogin scope(login);
    auto conference = conferenceOver(session);
    switch (code) {
        // The three network notices are renumbered for the delegate: 120 becomes 2, 121 becomes 0
        // and 122 becomes 1.
        case 120:
            _delegates->list.send(&QVConferenceManagerDelegate::conferenceNetworkDidChange, conference, int32_t{2});
            break;
        case 121:
            _delegates->list.send(&QVConferenceManagerDelegate::conferenceNetworkDidChange, conference, int32_t{0});
            break;
        case 122:
            _delegates->list.send(&QVConferenceManagerDelegate::conferenceNetworkDidChange, conference, int32_t{1});
            break;
        // Both codes give the same report. The text comes from the first argument and is empty
        // when that argument holds another type.
        case 123:
        case 124:
            _delegates->list.send(&QVConferenceManagerDelegate::streamStartTransmitting, conference, confMediaText(arg1));
            break;
        case 131:
            // Only the keys are passed on. An empty dictionary still reports, with an empty list,
            // while an argument of another type reports nothing.
            if (const auto* talkers = std::get_if<QVMediaTalkerDictionary>(&arg3)) {
                std::vector<std::string> ids;
                ids.reserve(talkers->size());
                for (const auto& [id, talker] : *talkers) ids.push_back(id);
                _delegates->list.send(&QVConferenceManagerDelegate::conferenceSpeakerDidChange, conference, ids);
            }
            break;
        // Other notice codes are dropped without a report.
        default:
            break;
    }
}

void QVConferenceManager::onLogMessage(const std::string& line) { QVLog::log(line); }

// Reached from the core's listener while its listener lock is held, so this path must not set or
// remove the listener. Invitations do not pass the gate, since they need no joined conference.
void QVConferenceManager::didRecvInviteWithConfId(const std::string& confId, const std::string& password,
                                                  const std::string& ext) {
    if (confId.empty() || _delegates->list.count() == 0) return;
    _delegates->list.send(&QVConferenceManagerDelegate::userDidRecvInvite, confId, password, ext);
}
