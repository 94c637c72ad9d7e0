/*
 * Carries the application's group calls to the core's group manager and turns the core's groups,
 * lists and errors into the application's objects. The table kRules says for each operation which
 * checks run, how its completion form works and how core errors are shown. Blocking forms go
 * through syncForm(); completion forms go through scheduleOf() and then run their blocking twin, a
 * core call, a request or steps of their own. The groups handed out ask this manager for their
 * push state, which is read from a list stored under the user's name. removeGroupListener() has to
 * run before the core client goes.
 */
#include "api/GroupManager/QVGroupManager.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "api/GroupManager/QVGroupManagerListener.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/QVMucSeam.h"
#include "api/Helper/QVMucShapes.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClientConstants.h"
#include "api/QVPushOptions.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmucsetting.h"
#include "src/push/qvpushconfigs.h"
#include "src/runtime/qvcallback.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvresult.h"

namespace muc = qvsdk::muc;
using quorvel::platform::DispatchQueue;
using Operation = QVGroupManager::Operation;
using CoreGroup = QVGroupManager::CoreGroup;

namespace {

// Codes and texts of the errors that check() makes itself, before the core is asked. The
// not-logged-in pair comes from the muc helpers and is also used where a core manager turns out to
// be absent.
constexpr int kUserNameIllegal = 101;
constexpr const char* kUserNameIllegalText = "User name is illegal";
using muc::kNotLoggedIn;
using muc::kNotLoggedInText;
constexpr int kFilePathInvalid = 401;
constexpr const char* kFilePathInvalidText = "File path is invalid";
constexpr int kGroupIdInvalid = 600;
constexpr const char* kGroupIdInvalidText = "Group id is invalid";
constexpr int kFileIdInvalid = 606;
constexpr const char* kFileIdInvalidText = "FileId is invalid";

// The older paged forms ask for one fixed page.
constexpr int64_t kOlderPageNumber = 1;
// fetchGroupBansList() and getGroupBlackListFromServerByID() both ask for page 1 with 100 entries.
// For another page or size, call getGroupBlacklistFromServerWithId().
constexpr int64_t kOlderPageSize = 100;

// The API's own checks, in the order they run.
enum class Checks {
    // For IgnoresPush: ignoreGroupsPush() does not call check() and tests for the push manager
    // itself.
    None,
    Login,            // 201
    LoginId,          // 201, 600
    LoginIdPath,      // 201, 600, 401
    LoginIdPathFile,  // 201, 600, 401, 606
    LoginIdFile,      // 201, 600, 606
    // The order decides which error is seen: with an empty user name and no login the answer is
    // 101, not 201.
    UserIdLogin,      // 101, 600, 201: the answers that name another user
    IdLogin,          // 600, 201
    LoginUsername,    // 201 also when the client holds no user name
};

// How the completion form works.
enum class Pattern {
    // The twin runs the whole blocking form, so its checks are made when the task runs and not
    // when the completion form is called.
    Twin,        // the synchronous form on the global queue, the manager held weakly
    StrongTwin,  // the same, the manager held strongly
    // Skips check(), so an empty group id is handed to the core here, while the blocking form of
    // the same operation answers it with its own error.
    Request,     // a group (or list) request without the API's checks
    CoreCall,    // the core call on the global queue without the API's checks
    Own,         // its own steps (transfers, push)
    None,        // no completion form
};

// One row steers both forms of an operation. syncForm() reads checks and resultWithError, the
// completeBy functions read pattern and withoutCompletion, and mapError() reads filtered. In the
// Request and CoreCall patterns the checks therefore act on the blocking form alone, while
// transfer() runs them itself.
struct Rule {
    Operation operation;
    Checks checks;
    Pattern pattern;
    bool withoutCompletion;  // the completion form works also when given no completion
    bool resultWithError;    // the synchronous form returns its result also with a core error
    bool filtered;           // core codes pass the public-code filter (else they pass unchanged)
};

// Indexed by the operation's number and sized by BansList, which has to stay the highest value: an
// operation numbered after it would index past the end. A new operation needs its row at the
// matching position. A row left out leaves a value-initialised one at the end, with operation 0,
// and the static_assert below then fails.
constexpr std::array<Rule, static_cast<size_t>(Operation::BansList) + 1> kRules = {{
    {Operation::JoinedPage, Checks::Login, Pattern::Twin, true, true, true},
    {Operation::PublicGroups, Checks::Login, Pattern::CoreCall, false, false, true},
    {Operation::Search, Checks::LoginId, Pattern::Request, false, false, true},
    {Operation::Create, Checks::Login, Pattern::Request, true, false, true},
    {Operation::Specification, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::Blacklist, Checks::LoginId, Pattern::CoreCall, true, true, true},
    {Operation::MemberList, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::MuteList, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::FileList, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::Announcement, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::AddMembers, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::RemoveMembers, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::BlockMembers, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::UnblockMembers, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::ChangeSubject, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::ChangeDescription, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::Leave, Checks::LoginId, Pattern::Twin, true, false, true},
    {Operation::Destroy, Checks::LoginId, Pattern::StrongTwin, true, false, true},
    {Operation::BlockGroup, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::UnblockGroup, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::TransferOwner, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::AddAdmin, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::RemoveAdmin, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::Mute, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::Unmute, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::UpdateAnnouncement, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::UpdateExt, Checks::LoginId, Pattern::Twin, true, true, true},
    {Operation::Upload, Checks::LoginIdPath, Pattern::Own, true, true, true},
    {Operation::Download, Checks::LoginIdPathFile, Pattern::Own, true, true, true},
    {Operation::RemoveFile, Checks::LoginIdFile, Pattern::Twin, true, true, true},
    {Operation::JoinPublic, Checks::LoginId, Pattern::Request, true, false, true},
    {Operation::Apply, Checks::LoginId, Pattern::Request, true, false, true},
    {Operation::AcceptApplication, Checks::UserIdLogin, Pattern::Request, true, false, true},
    {Operation::DeclineApplication, Checks::UserIdLogin, Pattern::Request, true, false, true},
    {Operation::AcceptInvitation, Checks::UserIdLogin, Pattern::Request, true, false, true},
    {Operation::DeclineInvitation, Checks::UserIdLogin, Pattern::CoreCall, true, false, true},
    {Operation::WithoutPush, Checks::LoginUsername, Pattern::None, false, false, true},
    {Operation::IgnorePush, Checks::IdLogin, Pattern::Own, true, false, false},
    {Operation::IgnoresPush, Checks::None, Pattern::Own, true, false, false},
    {Operation::MyGroups, Checks::Login, Pattern::Request, true, true, true},
    {Operation::GroupInfo, Checks::LoginId, Pattern::Request, true, true, true},
    {Operation::BansList, Checks::LoginId, Pattern::StrongTwin, false, true, true},
}};

// Compares each row's operation with its index at compile time. With the first two rows swapped,
// index 0 would hold PublicGroups, whose number is 1, and the result would be false. Without this,
// ruleOf() could silently return the rule of another operation.
constexpr bool rulesInOrder() {
    for (size_t i = 0; i < kRules.size(); ++i) {
        if (static_cast<size_t>(kRules[i].operation) != i) return false;
    }
    return true;
}
static_assert(rulesInOrder(), "one rule per operation, in the order of the enumeration");

// No search and no bounds test: the lookup relies on the order proved by the static_assert.
const Rule& ruleOf(Operation operation) { return kRules[static_cast<size_t>(operation)]; }

// The public error for the core's error by the rule: none for code 0.
std::shared_ptr<QVError> mapError(const Rule& rule, const quorvel::QVError& error) {
    // A null result means success throughout this class, so code 0 must not become an error
    // object.
    if (error.mErrorCode == quorvel::QVError::EM_NO_ERROR) return nullptr;
    // The filtered path is taken by every row except IgnorePush and IgnoresPush, whose core code
    // and description are passed on as they are.
    if (rule.filtered) return qvsdk::errorWithCoreError(&error);
    return QVError::errorWithDescription(QVStringUtil::stdToNSString(error.mDescription), error.mErrorCode);
}

// The closure keeps the operation by value, since a completion form uses it after the calling
// function has returned.
std::function<std::shared_ptr<QVError>(const quorvel::QVError&)> errorsOf(Operation operation) {
    return [operation](const quorvel::QVError& error) { return mapError(ruleOf(operation), error); };
}

// The mapper for handleGroup() and handleGroupsRequest(), which are not told the operation. It
// gives the same result as a filtered row, so an operation with filtered off must not be sent
// through them without changing this.
std::shared_ptr<QVError> plainError(const quorvel::QVError& error) { return qvsdk::errorWithCoreError(&error); }

using muc::withoutEmpty;

IQVGroupManager::NameCursor convertMembers(
    const std::shared_ptr<quorvel::QVGroupManagerInterface::NameCursorResult>& raw) {
    // No page from the core becomes an empty page with an empty cursor, so the caller gets a
    // result object in both cases.
    if (!raw) return QVCursorResult<std::string>::cursorResultWithList({}, std::string());
    return QVCursorResult<std::string>::cursorResultWithList(muc::names(raw->mItems),
                                                             QVStringUtil::stdToNSString(raw->mCursor));
}

using muc::completeOnMain;

// The groups of a page of public groups (other objects left out), each made by `wrap`.
IQVGroupManager::GroupCursor convertPublicGroups(
    const std::shared_ptr<quorvel::QVGroupManagerInterface::ObjectCursorResult>& raw,
    const std::function<IQVGroupManager::Group(const CoreGroup&)>& wrap) {
    IQVGroupManager::Groups groups;
    std::string cursor;
    if (raw) {
        for (const auto& item : raw->mItems) {
            // The core's page holds objects of a base type, and the cast picks out the groups. A
            // page of 20 objects with one that is not a group gives 19 groups, while the cursor
            // stays the core's. Paging therefore has to follow the cursor and not the number of
            // groups received.
            if (auto group = std::dynamic_pointer_cast<quorvel::QVGroup>(item)) groups.push_back(wrap(group));
        }
        cursor = QVStringUtil::stdToNSString(raw->mCursor);
    }
    return QVCursorResult<std::shared_ptr<QVGroup>>::cursorResultWithList(std::move(groups), std::move(cursor));
}

}  // namespace

// What the checks of a rule look at.
struct QVGroupManager::Arguments {
    // Not explicit, and with defaults, so that calls can write {aGroupId} or {}. All four values
    // are strings, so a mix-up in their order would compile: group id, user, path, file id. Values
    // that a call leaves empty have to be ones its rule does not check.
    Arguments(std::string aGroupId = {}, std::string aUser = {}, std::string aPath = {}, std::string aFileId = {})
        : groupId(std::move(aGroupId)), user(std::move(aUser)), path(std::move(aPath)), fileId(std::move(aFileId)) {}
    std::string groupId;
    std::string user;    // the applicant or inviter
    std::string path;    // a transfer's local file
    std::string fileId;  // a shared file
};

// The bridge is owned by the manager, so the raw this in its group maker stays valid as long as
// the bridge exists. The maker calls wrapGroup() when an event arrives and not here:
// weak_from_this() is still empty during construction, and a lookup made from it would answer that
// push is on for every group.
QVGroupManager::QVGroupManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)),
      groupListener_(std::make_unique<qvsdk::QVGroupManagerListener>()),
      handle_(std::make_unique<quorvel::QVCallbackObserverHandle>()) {
    // The bridge lives as long as this manager: its groups read push through it too.
    groupListener_->setGroupMaker([this](const CoreGroup& group) { return wrapGroup(group); });
    // Attached after the group maker is set, so that an event arriving at once can already be
    // given a group object.
    muc::attachBridge(client, core(), *groupListener_);
}

// The core client may be gone by now: the client object unregisters the bridge first
// (removeGroupListener), before it releases the core client.
QVGroupManager::~QVGroupManager() = default;

quorvel::QVGroupManagerInterface* QVGroupManager::core() const {
    // Asked again on each use and not kept, because the client may be gone or have no group
    // manager. Callers have to test for null.
    return client_ ? client_->getGroupManager() : nullptr;
}

void QVGroupManager::removeGroupListener() {
    muc::detachBridge(core(), groupListener_.get());
}

std::shared_ptr<QVMulticastDelegate<QVGroupManagerDelegate>> QVGroupManager::delegates() const {
    return groupListener_->multicastDelegate();
}

void QVGroupManager::addDelegate(const std::shared_ptr<QVGroupManagerDelegate>& aDelegate,
                                 quorvel::platform::DispatchQueuePtr aQueue) {
    groupListener_->addDelegate(aDelegate, std::move(aQueue));
}

void QVGroupManager::removeDelegate(const std::shared_ptr<QVGroupManagerDelegate>& aDelegate) {
    groupListener_->removeDelegate(aDelegate);
}

// How a completion form's task reaches the global queue (held while the automatic login of
// start-up runs); called at once, while the manager is in the caller's hands.
static muc::Schedule scheduleOf(const QVGroupManager& manager) {
    return [&manager](std::function<void(QVGroupManager::Error)> task) {
        // The task is given the error that ended the login, or null when it may go on. transfer()
        // and the push forms test this argument before they do anything else.
        qvsdk::QVManagerSeam::whenLoginReturned(manager, std::move(task));
    };
}

std::string QVGroupManager::currentUsername() const {
    // An absent name becomes "". The LoginUsername check depends on this, and so does the key of
    // the stored push list, which starts with the name.
    return qvsdk::QVManagerSeam::clientUsername(*this).value_or(std::string());
}

// --- the application's objects ---

std::function<bool(const std::string&)> QVGroupManager::pushLookup() const {
    // Held weakly because the application may keep a group object longer than the manager. A
    // strong pointer here would keep the manager alive for as long as one of its groups exists.
    return [weak = weak_from_this()](const std::string& groupId) {
        auto self = weak.lock();
        if (!self) return true;
        // Reads the stored list anew on each question, so a group object made earlier sees later
        // changes. The const_cast is needed because the getter is not const.
        auto without = const_cast<QVGroupManager&>(*self).getGroupsWithoutPushNotification(nullptr);
        // No list, which is also the answer when nobody is logged in, counts as push on. With
        // "g1,g2" stored, "g1" gives false and "g3" gives true.
        return !without || std::find(without->begin(), without->end(), groupId) == without->end();
    };
}

IQVGroupManager::Group QVGroupManager::wrapGroup(const CoreGroup& group) const {
    // Each group gets a lookup tied to this manager; QVGroup::isPushNotificationEnabled() calls
    // it.
    return qvsdk::QVMucSeam::groupWithCoreImpl(group, pushLookup());
}

IQVGroupManager::Groups QVGroupManager::wrapGroups(const std::vector<CoreGroup>& groups) const {
    return muc::wrapEach<QVGroup>(groups, [this](const CoreGroup& group) { return wrapGroup(group); });
}

// --- lookups ---

// A blocking form made while the automatic login of start-up runs (the user reads as logged in
// before the core has a login) waits for that login, and fails with the error that ended it; a
// completion form is held until then (scheduleOf()).

IQVGroupManager::Group QVGroupManager::_getGroupWithId(const std::string& aGroupId) {
    // Waits before core() and the login state are read, so that both describe the time after the
    // login and not the time during it. An error that ended the login shows up here as a null
    // group.
    if (qvsdk::QVManagerSeam::waitUntilLoginReturns(*this)) return nullptr;
    auto* groups = core();
    // No login, an empty id and an absent core all give null. The caller gets no error to tell
    // them apart.
    if (!_isLoggedIn() || aGroupId.empty() || !groups) return nullptr;
    return qvsdk::QVMucSeam::groupInitWithCoreImpl(groups->groupWithId(aGroupId), pushLookup());
}

IQVGroupManager::File QVGroupManager::_getSharedFileWithId(const std::string& aFileId) {
    if (!_isLoggedIn() || aFileId.empty()) return nullptr;
    // Builds a record that holds the id alone, without asking the core: names are empty, time and
    // size 0. A non-null result therefore does not show that the file exists. Since the core is
    // not used, this form does not wait for the login either.
    return qvsdk::QVMucSeam::initWithSharedFilePtr(
        std::make_shared<quorvel::QVMucSharedFile>(aFileId, std::string(), std::string(), 0, 0));
}

std::optional<IQVGroupManager::Groups> QVGroupManager::getJoinedGroups() {
    if (qvsdk::QVManagerSeam::waitUntilLoginReturns(*this)) return std::nullopt;
    auto* groups = core();
    if (!_isLoggedIn() || !groups) return std::nullopt;
    quorvel::QVError error;
    auto list = groups->allMyGroups(error);
    // A core error gives no list at all, whereas a user without groups gets an empty one. Callers
    // have to keep the two apart.
    if (error.mErrorCode != quorvel::QVError::EM_NO_ERROR) return std::nullopt;
    return wrapGroups(list);
}

std::optional<IQVGroupManager::Groups> QVGroupManager::loadAllMyGroupsFromDB() {
    if (qvsdk::QVManagerSeam::waitUntilLoginReturns(*this)) return std::nullopt;
    auto* groups = core();
    if (!_isLoggedIn() || !groups) return std::nullopt;
    Groups out;
    // This core call reports no error, so an empty result cannot be told from a failed read here.
    for (const auto& group : groups->loadAllMyGroupsFromDB()) {
        out.push_back(qvsdk::QVMucSeam::groupInitWithCoreImpl(group, pushLookup()));
    }
    return out;
}

// --- the shapes ---

IQVGroupManager::Error QVGroupManager::loginError() const {
    // The login state alone is not enough: the core manager must be there too, and both cases give
    // the same error. When this returns null, the calls that follow can expect a core, though
    // those that fetch it again still test it.
    if (_isLoggedIn() && core()) return nullptr;
    return QVError::errorWithDescription(kNotLoggedInText, kNotLoggedIn);
}

// Looks up the operation's checks and returns the first error, or null when all of them pass. The
// small functions each test one value for being empty; whether a group, user or file really exists
// is left to the core.
IQVGroupManager::Error QVGroupManager::check(Operation operation, const Arguments& arguments) const {
    auto groupId = [&]() -> Error {
        return arguments.groupId.empty() ? QVError::errorWithDescription(kGroupIdInvalidText, kGroupIdInvalid)
                                         : nullptr;
    };
    auto path = [&]() -> Error {
        return arguments.path.empty() ? QVError::errorWithDescription(kFilePathInvalidText, kFilePathInvalid)
                                      : nullptr;
    };
    auto fileId = [&]() -> Error {
        return arguments.fileId.empty() ? QVError::errorWithDescription(kFileIdInvalidText, kFileIdInvalid)
                                        : nullptr;
    };
    auto user = [&]() -> Error {
        return arguments.user.empty() ? QVError::errorWithDescription(kUserNameIllegalText, kUserNameIllegal)
                                      : nullptr;
    };
    auto login = [&]() { return loginError(); };
    // Runs the steps in the order given and stops at the first error, so the order in a rule is
    // part of its behaviour. Without a login and with an empty group id, LoginId answers with the
    // login error and IdLogin with 600.
    auto first = [](std::initializer_list<std::function<Error()>> steps) -> Error {
        for (const auto& step : steps) {
            if (auto error = step()) return error;
        }
        return nullptr;
    };
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new Checks value missing here. The return after the switch covers numbers outside the
    // enumeration.
    switch (ruleOf(operation).checks) {
        case Checks::None:
            return nullptr;
        case Checks::Login:
            return login();
        case Checks::LoginId:
            return first({login, groupId});
        case Checks::LoginIdPath:
            return first({login, groupId, path});
        case Checks::LoginIdPathFile:
            return first({login, groupId, path, fileId});
        case Checks::LoginIdFile:
            return first({login, groupId, fileId});
        case Checks::UserIdLogin:
            return first({user, groupId, login});
        case Checks::IdLogin:
            return first({groupId, login});
        case Checks::LoginUsername:
            // The stored push list is found by the user's name. Without this step an empty name
            // would lead to a key made of the suffix alone, shared by all users.
            return first({login, [&]() -> Error {
                              return currentUsername().empty()
                                         ? QVError::errorWithDescription(kNotLoggedInText, kNotLoggedIn)
                                         : nullptr;
                          }});
    }
    return nullptr;
}

template <class Result>
Result QVGroupManager::syncForm(Operation operation, const Arguments& arguments, ErrorOut pError,
                                const std::function<Result(Core&, quorvel::QVError&)>& call) {
    // Comes before check(), because the user already reads as logged in while the start-up login
    // is still running. If that login failed, its error is reported, and the result is a default
    // one: a null group, an empty list or "".
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) {
        if (pError) *pError = ended;
        return Result{};
    }
    // The result is returned to the caller, so call has finished by then. That is why the blocking
    // forms may capture their arguments by reference, while the completion forms have to copy
    // them.
    return muc::syncForm<Core, Result>(check(operation, arguments), core(), pError,
                                       ruleOf(operation).resultWithError, errorsOf(operation), call);
}

template <class Result>
void QVGroupManager::completeByTwin(Operation operation, std::function<Result(QVGroupManager&, ErrorOut)> syncForm,
                                    std::function<void(Result, Error)> completion) {
    // Runs the blocking form as a task and gives its result and error to the completion. The
    // assert catches a form whose row names another pattern, but it is compiled out when NDEBUG is
    // defined.
    const Rule& rule = ruleOf(operation);
    assert(rule.pattern == Pattern::Twin || rule.pattern == Pattern::StrongTwin);
    // Without a completion, a pure query such as BansList has no one to answer and is not started.
    // A change such as Leave still has its effect, so its row lets it run.
    if (!completion && !rule.withoutCompletion) return;
    // For Twin the strong pointer is null and the task has the weak one alone, so waiting work
    // does not extend the manager's life. Destroy and BansList use StrongTwin, which keeps the
    // manager until the work is done.
    muc::completeByTwin<QVGroupManager, Result>(scheduleOf(*this), weak_from_this(),
                                                rule.pattern == Pattern::StrongTwin ? shared_from_this() : nullptr,
                                                std::move(syncForm), std::move(completion));
}

template <class Raw, class Result>
void QVGroupManager::completeByCoreCall(Operation operation, std::function<Raw(Core&, quorvel::QVError&)> request,
                                        std::function<Result(const Raw&)> convert,
                                        std::function<void(Result, Error)> completion) {
    // Used by the operations that call the core directly and convert its raw answer. check() is
    // not run on this path, so arguments such as an empty group id reach the core as given.
    const Rule& rule = ruleOf(operation);
    assert(rule.pattern == Pattern::CoreCall);
    if (!completion && !rule.withoutCompletion) return;
    // The closure needs the manager when the task runs, so it holds it strongly. It asks for
    // core() at that moment and not now, because the core may change or go while the task waits.
    auto self = shared_from_this();
    muc::completeByCoreCall<Core, Raw, Result>(scheduleOf(*this), [self] { return self->core(); }, std::move(request),
                                               std::move(convert), errorsOf(operation), std::move(completion));
}

// The shared road of the requests that give one group. The id and the request are moved into the
// closure, since the caller's references may be gone when it runs. A failed request gives the
// completion a null group with the error.
void QVGroupManager::handleGroup(const std::string& aGroupId, GroupRequest request, GroupCompletion aCompletionBlock) {
    auto self = shared_from_this();
    muc::completeByRequest<CoreGroup, Group>(
        scheduleOf(*this),
        [id = QVStringUtil::toStdString(aGroupId), request = std::move(request)](quorvel::QVError& error) {
            return request(id, error);
        },
        plainError, [self](const CoreGroup& group, const Error& error) { return error ? nullptr : self->wrapGroup(group); },
        std::move(aCompletionBlock));
}

// The same road for a list of groups: on an error the completion gets an empty list, and the
// groups the core returned are not wrapped.
void QVGroupManager::handleGroupsRequest(GroupsRequest request, GroupsCompletion aCompletionBlock) {
    auto self = shared_from_this();
    muc::completeByRequest<std::vector<CoreGroup>, Groups>(
        scheduleOf(*this), std::move(request), plainError,
        [self](const std::vector<CoreGroup>& groups, const Error& error) {
            return error ? Groups() : self->wrapGroups(groups);
        },
        std::move(aCompletionBlock));
}

void QVGroupManager::completeByRequest(Operation operation, const std::string& aGroupId,
                                       std::function<CoreGroup(Core&, const std::string&, quorvel::QVError&)> request,
                                       GroupCompletion completion) {
    // Adds the rule's handling of an absent completion to handleGroup(), and binds the request to
    // the core that exists when it runs.
    const Rule& rule = ruleOf(operation);
    assert(rule.pattern == Pattern::Request);
    if (!completion && !rule.withoutCompletion) return;
    std::weak_ptr<QVGroupManager> weak = weak_from_this();
    handleGroup(
        aGroupId,
        [weak, request = std::move(request)](const std::string& id, quorvel::QVError& error) -> CoreGroup {
            // If the manager is gone, the getter passed to onCore gives a null core in place of a
            // dangling pointer. The call that onCore returns is made at once with the request's
            // error object.
            auto self = weak.lock();
            return muc::onCore<Core, CoreGroup>([self] { return self ? self->core() : nullptr; }, id, request)(error);
        },
        std::move(completion));
}

// --- queries and creation ---

IQVGroupManager::Groups QVGroupManager::getJoinedGroupsFromServerWithPage(int64_t aPageNum, int64_t aPageSize,
                                                                          ErrorOut pError) {
    // The checks come first, then the core call, and wrapGroups() turns the core groups into the
    // application's. The core takes int, so the page number and size have to fit one; the same
    // holds for the other paged calls.
    return syncForm<Groups>(Operation::JoinedPage, {}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroups(c.fetchAllMyGroupsWithPage(static_cast<int>(aPageNum), static_cast<int>(aPageSize), e));
    });
}

void QVGroupManager::getJoinedGroupsFromServerWithPage(int64_t aPageNum, int64_t aPageSize,
                                                       GroupsCompletion aCompletionBlock) {
    // The lambda passes an ErrorOut and so picks the blocking overload; a completion in its place
    // would call this function again. It copies the page values, because the task may run after
    // this call has returned.
    completeByTwin<Groups>(
        Operation::JoinedPage,
        [=](QVGroupManager& m, ErrorOut e) { return m.getJoinedGroupsFromServerWithPage(aPageNum, aPageSize, e); },
        std::move(aCompletionBlock));
}

IQVGroupManager::GroupCursor QVGroupManager::getPublicGroupsFromServerWithCursor(const std::string& aCursor,
                                                                                 int64_t aPageSize, ErrorOut pError) {
    return syncForm<GroupCursor>(Operation::PublicGroups, {}, pError, [&](Core& c, quorvel::QVError& e) {
        // The cursor goes in as given, and the page brings back the one to use for the next call.
        // The conversion runs before this returns, so a plain this is enough here.
        return convertPublicGroups(c.fetchPublicGroupsWithCursor(aCursor, static_cast<int>(aPageSize), e),
                                   [this](const CoreGroup& group) { return wrapGroup(group); });
    });
}

void QVGroupManager::getPublicGroupsFromServerWithCursor(const std::string& aCursor, int64_t aPageSize,
                                                         GroupCursorCompletion aCompletionBlock) {
    using Raw = std::shared_ptr<Core::ObjectCursorResult>;
    // Here the conversion runs later on, so it holds the manager through self, unlike the blocking
    // form above. By its rule the request is not made without a completion, since the page would
    // have no receiver.
    completeByCoreCall<Raw, GroupCursor>(
        Operation::PublicGroups,
        [=](Core& c, quorvel::QVError& e) { return c.fetchPublicGroupsWithCursor(aCursor, static_cast<int>(aPageSize), e); },
        [self = shared_from_this()](const Raw& raw) {
            return convertPublicGroups(raw, [&self](const CoreGroup& group) { return self->wrapGroup(group); });
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::searchPublicGroupWithId(const std::string& aGroupId, ErrorOut pError) {
    // By its rule a core error leaves no group in the result, so callers have to look at pError to
    // learn why it is null.
    return syncForm<Group>(Operation::Search, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.searchPublicGroup(aGroupId, e));
    });
}

void QVGroupManager::searchPublicGroupWithId(const std::string& aGroupId, GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::Search, aGroupId,
        [](Core& c, const std::string& id, quorvel::QVError& e) { return c.searchPublicGroup(id, e); },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::createGroupWithSubject(const std::string& aSubject,
                                                              const std::string& aDescription, const Names& aInvitees,
                                                              const std::string& aMessage,
                                                              const std::shared_ptr<QVGroupOptions>& aSetting,
                                                              ErrorOut pError) {
    // Only the login is checked, as there is no group id before the group exists. Empty names are
    // taken out of the invitees before the core sees them.
    return syncForm<Group>(Operation::Create, {}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.createGroup(aSubject, aDescription, aMessage, qvsdk::QVMucSeam::translateGroupSetting(aSetting),
                                  withoutEmpty(aInvitees), e));
    });
}

void QVGroupManager::createGroupWithSubject(const std::string& aSubject, const std::string& aDescription,
                                            const Names& aInvitees, const std::string& aMessage,
                                            const std::shared_ptr<QVGroupOptions>& aSetting,
                                            GroupCompletion aCompletionBlock) {
    // The request has no group id: the one it is given is ignored.
    completeByRequest(
        Operation::Create, std::string(),
        [=](Core& c, const std::string&, quorvel::QVError& e) {
            // The closure copies the shared pointer to the settings, not the settings themselves,
            // and translates them when the request runs. A caller that changes the object after
            // this call may still change the group being created.
            return c.createGroup(aSubject, aDescription, aMessage, qvsdk::QVMucSeam::translateGroupSetting(aSetting),
                                 withoutEmpty(aInvitees), e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::getGroupSpecificationFromServerWithId(const std::string& aGroupId,
                                                                             ErrorOut pError) {
    return syncForm<Group>(Operation::Specification, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // The last argument is false, so the member list is not asked for. fetchGroupInfo() makes
        // the same core call but leaves this choice to its caller.
        return wrapGroup(c.fetchGroupSpecification(aGroupId, e, false));
    });
}

void QVGroupManager::getGroupSpecificationFromServerWithId(const std::string& aGroupId,
                                                           GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::Specification, aGroupId,
        [](Core& c, const std::string& id, quorvel::QVError& e) { return c.fetchGroupSpecification(id, e, false); },
        std::move(aCompletionBlock));
}

IQVGroupManager::Names QVGroupManager::getGroupBlacklistFromServerWithId(const std::string& aGroupId,
                                                                         int64_t aPageNumber, int64_t aPageSize,
                                                                         ErrorOut pError) {
    // By its rule the names are returned even when the core reports an error, so a non-empty list
    // does not prove success. pError has to be read as well.
    return syncForm<Names>(Operation::Blacklist, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return muc::names(
            c.fetchGroupBans(aGroupId, static_cast<int>(aPageNumber), static_cast<int>(aPageSize), e));
    });
}

void QVGroupManager::getGroupBlacklistFromServerWithId(const std::string& aGroupId, int64_t aPageNumber,
                                                       int64_t aPageSize, NamesCompletion aCompletionBlock) {
    // Raw and Result are both Names, and muc::names converts each name between them. Unlike the
    // blocking form, this one does not stop at an empty group id but hands it to the core.
    completeByCoreCall<Names, Names>(
        Operation::Blacklist,
        [=](Core& c, quorvel::QVError& e) {
            return c.fetchGroupBans(aGroupId, static_cast<int>(aPageNumber), static_cast<int>(aPageSize), e);
        },
        muc::names, std::move(aCompletionBlock));
}

IQVGroupManager::NameCursor QVGroupManager::getGroupMemberListFromServerWithId(const std::string& aGroupId,
                                                                               const std::string& aCursor,
                                                                               int64_t aPageSize, ErrorOut pError) {
    return syncForm<NameCursor>(Operation::MemberList, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // The cursor chooses the page: give back the one from the previous result. An absent page
        // is turned into an empty one by convertMembers().
        return convertMembers(c.fetchGroupMembers(aGroupId, aCursor, static_cast<int>(aPageSize), e));
    });
}

void QVGroupManager::getGroupMemberListFromServerWithId(const std::string& aGroupId, const std::string& aCursor,
                                                        int64_t aPageSize, NameCursorCompletion aCompletionBlock) {
    // Both aGroupId and aCursor are references, and the [=] copies the strings themselves.
    // Capturing by reference would leave the task with strings that may no longer exist.
    completeByTwin<NameCursor>(
        Operation::MemberList,
        [=](QVGroupManager& m, ErrorOut e) {
            return m.getGroupMemberListFromServerWithId(aGroupId, aCursor, aPageSize, e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Names QVGroupManager::getGroupMuteListFromServerWithId(const std::string& aGroupId,
                                                                        int64_t aPageNumber, int64_t aPageSize,
                                                                        ErrorOut pError) {
    return syncForm<Names>(Operation::MuteList, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        Names names;
        for (const auto& mute :
             c.fetchGroupMutes(aGroupId, static_cast<int>(aPageNumber), static_cast<int>(aPageSize), e)) {
            // Each entry is a pair whose first part is the user name. The second part is dropped,
            // so the application cannot learn from this list when a mute ends.
            names.push_back(QVStringUtil::stdToNSString(mute.first));
        }
        return names;
    });
}

void QVGroupManager::getGroupMuteListFromServerWithId(const std::string& aGroupId, int64_t aPageNumber,
                                                      int64_t aPageSize, NamesCompletion aCompletionBlock) {
    completeByTwin<Names>(
        Operation::MuteList,
        [=](QVGroupManager& m, ErrorOut e) {
            return m.getGroupMuteListFromServerWithId(aGroupId, aPageNumber, aPageSize, e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Files QVGroupManager::getGroupFileListWithId(const std::string& aGroupId, int64_t aPageNumber,
                                                              int64_t aPageSize, ErrorOut pError) {
    return syncForm<Files>(Operation::FileList, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        Files files;
        for (const auto& file :
             c.fetchGroupSharedFiles(aGroupId, static_cast<int>(aPageNumber), static_cast<int>(aPageSize), e)) {
            // Entries for which no file object is made are left out, so the list can be shorter
            // than the page the core returned. Do not take a short list as the sign of the last
            // page.
            if (auto api = qvsdk::QVMucSeam::fileWithSharedFilePtr(file)) files.push_back(std::move(api));
        }
        return files;
    });
}

void QVGroupManager::getGroupFileListWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                            FilesCompletion aCompletionBlock) {
    completeByTwin<Files>(
        Operation::FileList,
        [=](QVGroupManager& m, ErrorOut e) { return m.getGroupFileListWithId(aGroupId, aPageNumber, aPageSize, e); },
        std::move(aCompletionBlock));
}

std::string QVGroupManager::getGroupAnnouncementWithId(const std::string& aGroupId, ErrorOut pError) {
    // An empty text is returned both for a group without an announcement and when a check fails.
    // pError tells the two apart.
    return syncForm<std::string>(Operation::Announcement, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return QVStringUtil::stdToNSString(c.fetchGroupAnnouncement(aGroupId, e));
    });
}

void QVGroupManager::getGroupAnnouncementWithId(const std::string& aGroupId, TextCompletion aCompletionBlock) {
    completeByTwin<std::string>(
        Operation::Announcement, [=](QVGroupManager& m, ErrorOut e) { return m.getGroupAnnouncementWithId(aGroupId, e); },
        std::move(aCompletionBlock));
}

// --- membership and attributes ---

IQVGroupManager::Group QVGroupManager::addOccupants(const Names& aOccupants, const std::string& aGroupId,
                                                    const std::string& aWelcomeMessage, ErrorOut pError) {
    return syncForm<Group>(Operation::AddMembers, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // Empty names are removed first: {"a", "", "b"} is sent as a and b. If nothing is left the
        // core is still called, with an empty list.
        return wrapGroup(c.addGroupMembers(aGroupId, withoutEmpty(aOccupants), aWelcomeMessage, e));
    });
}

void QVGroupManager::addMembers(const Names& aMembers, const std::string& aGroupId, const std::string& aMessage,
                                GroupCompletion aCompletionBlock) {
    // Names, message and id are copied into the request. Empty names are removed when it runs, in
    // the same way as in the blocking form, so both send the core the same list.
    completeByRequest(
        Operation::AddMembers, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.addGroupMembers(id, withoutEmpty(aMembers), aMessage, e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::removeOccupants(const Names& aOccupants, const std::string& aGroupId,
                                                       ErrorOut pError) {
    return syncForm<Group>(Operation::RemoveMembers, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // The same filter as for adding: an empty name is not sent. The group id is the only
        // argument that can fail a check here.
        return wrapGroup(c.removeGroupMembers(aGroupId, withoutEmpty(aOccupants), e));
    });
}

void QVGroupManager::removeMembers(const Names& aMembers, const std::string& aGroupId,
                                   GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::RemoveMembers, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.removeGroupMembers(id, withoutEmpty(aMembers), e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::blockOccupants(const Names& aOccupants, const std::string& aGroupId,
                                                      ErrorOut pError) {
    return syncForm<Group>(Operation::BlockMembers, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // Acts on members of the group. blockGroup() is a different operation, which concerns the
        // group's messages for the logged-in user.
        return wrapGroup(c.blockGroupMembers(aGroupId, withoutEmpty(aOccupants), e, std::string()));
    });
}

void QVGroupManager::blockMembers(const Names& aMembers, const std::string& aGroupId,
                                  GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::BlockMembers, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.blockGroupMembers(id, withoutEmpty(aMembers), e, std::string());
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::unblockOccupants(const Names& aOccupants, const std::string& aGroupId,
                                                        ErrorOut pError) {
    return syncForm<Group>(Operation::UnblockMembers, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.unblockGroupMembers(aGroupId, withoutEmpty(aOccupants), e));
    });
}

void QVGroupManager::unblockMembers(const Names& aMembers, const std::string& aGroupId,
                                    GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::UnblockMembers, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.unblockGroupMembers(id, withoutEmpty(aMembers), e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::changeGroupSubject(const std::string& aSubject, const std::string& aGroupId,
                                                          ErrorOut pError) {
    return syncForm<Group>(Operation::ChangeSubject, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // The core takes the group id first, whereas this method takes it last. Both are strings,
        // so the compiler would not notice them being swapped.
        return wrapGroup(c.changeGroupSubject(aGroupId, aSubject, e));
    });
}

void QVGroupManager::updateGroupSubject(const std::string& aSubject, const std::string& aGroupId,
                                        GroupCompletion aCompletionBlock) {
    // The request uses the id that handleGroup() passes to it and captures the subject alone. The
    // two must keep the core's order here too: id, then subject.
    completeByRequest(
        Operation::ChangeSubject, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) { return c.changeGroupSubject(id, aSubject, e); },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::changeDescription(const std::string& aDescription,
                                                         const std::string& aGroupId, ErrorOut pError) {
    return syncForm<Group>(Operation::ChangeDescription, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // An empty description passes the checks and goes to the core, since LoginId looks at the
        // login and the group id alone.
        return wrapGroup(c.changeGroupDescription(aGroupId, aDescription, e));
    });
}

void QVGroupManager::updateDescription(const std::string& aDescription, const std::string& aGroupId,
                                       GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::ChangeDescription, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.changeGroupDescription(id, aDescription, e);
        },
        std::move(aCompletionBlock));
}

// --- administration ---

void QVGroupManager::leaveGroup(const std::string& aGroupId, ErrorOut pError) {
    // The result is a placeholder: syncForm() returns a value, and leaving a group has none to
    // offer here. The outcome is in pError, and a caller that passes null learns nothing about a
    // failure.
    syncForm<bool>(Operation::Leave, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        c.leaveGroup(aGroupId, e);
        return true;
    });
}

void QVGroupManager::leaveGroup(const std::string& aGroupId, ErrorCompletion aCompletionBlock) {
    std::function<void(bool, Error)> completion;
    // Adapts the completion to the twin's two arguments. It is wrapped only if present: a wrapper
    // around an empty function would look like a real completion, and calling it would throw
    // std::bad_function_call.
    if (aCompletionBlock) completion = [aCompletionBlock](bool, Error error) { aCompletionBlock(std::move(error)); };
    // The group is left even when no completion was given, as the row of Leave allows. The manager
    // is held weakly, so a waiting task does not keep it alive.
    completeByTwin<bool>(
        Operation::Leave,
        [aGroupId](QVGroupManager& m, ErrorOut e) {
            m.leaveGroup(aGroupId, e);
            return true;
        },
        std::move(completion));
}

IQVGroupManager::Error QVGroupManager::destroyGroup(const std::string& aGroupId) {
    Error error;
    // The error goes into a local variable and is returned, and null means the group was
    // destroyed. The bool is discarded.
    syncForm<bool>(Operation::Destroy, {aGroupId}, &error, [&](Core& c, quorvel::QVError& e) {
        c.destroyGroup(aGroupId, e);
        return true;
    });
    return error;
}

void QVGroupManager::destroyGroupFinishCompletion(const std::string& aGroupId, ErrorCompletion aCompletionBlock) {
    std::function<void(bool, Error)> completion;
    if (aCompletionBlock) completion = [aCompletionBlock](bool, Error error) { aCompletionBlock(std::move(error)); };
    // This blocking form returns its error in place of writing it, so the lambda stores it through
    // e, which must not be null here. Destroy is a StrongTwin: the manager stays alive until the
    // group is destroyed and the error is known.
    completeByTwin<bool>(
        Operation::Destroy,
        [aGroupId](QVGroupManager& m, ErrorOut e) {
            *e = m.destroyGroup(aGroupId);
            return true;
        },
        std::move(completion));
}

IQVGroupManager::Group QVGroupManager::destroyGroupError(const std::string& aGroupId, ErrorOut pError) {
    // The group is null in both outcomes, since none is left after success. Callers have to judge
    // by pError.
    Error error = destroyGroup(aGroupId);
    if (pError) *pError = error;
    return nullptr;
}

void QVGroupManager::destroyGroupCompletion(const std::string& aGroupId, GroupCompletion aCompletionBlock) {
    // The wrapper is passed even when no completion was given, so the test for an empty one is
    // made inside it. As above, a null group here does not mean failure.
    destroyGroupFinishCompletion(aGroupId, [aCompletionBlock](Error error) {
        if (aCompletionBlock) aCompletionBlock(nullptr, std::move(error));
    });
}

IQVGroupManager::Group QVGroupManager::blockGroup(const std::string& aGroupId, ErrorOut pError) {
    return syncForm<Group>(Operation::BlockGroup, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // Concerns the group's messages, which is the state QVGroup::isBlocked() reads. The
        // members and the blacklist are not touched by this call.
        return wrapGroup(c.blockGroupMessage(aGroupId, e));
    });
}

void QVGroupManager::blockGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::BlockGroup, aGroupId,
        [](Core& c, const std::string& id, quorvel::QVError& e) { return c.blockGroupMessage(id, e); },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::unblockGroup(const std::string& aGroupId, ErrorOut pError) {
    return syncForm<Group>(Operation::UnblockGroup, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.unblockGroupMessage(aGroupId, e));
    });
}

void QVGroupManager::unblockGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::UnblockGroup, aGroupId,
        [](Core& c, const std::string& id, quorvel::QVError& e) { return c.unblockGroupMessage(id, e); },
        std::move(aCompletionBlock));
}

// Twin with a group result: the synchronous form `call` on the manager `m` with the error `e`.
#define QV_GROUP_TWIN(operation, call)                                                                      \
    completeByTwin<Group>(                                                                                  \
        operation, [=](QVGroupManager& m, ErrorOut e) { return m.call; }, std::move(aCompletionBlock))

IQVGroupManager::Group QVGroupManager::updateGroupOwner(const std::string& aGroupId, const std::string& aNewOwner,
                                                        ErrorOut pError) {
    // The rule covers the login and the group id. The new owner's name is not checked, and an
    // empty one goes to the core.
    return syncForm<Group>(Operation::TransferOwner, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.transferGroupOwner(aGroupId, aNewOwner, e));
    });
}

void QVGroupManager::updateGroupOwner(const std::string& aGroupId, const std::string& aNewOwner,
                                      GroupCompletion aCompletionBlock) {
    // The macro uses names from its surroundings: it moves this function's aCompletionBlock, and
    // the call may use e, the twin's ErrorOut. Passing e picks the blocking overload. The
    // arguments are copied by [=], so the references given here need not outlive this call.
    QV_GROUP_TWIN(Operation::TransferOwner, updateGroupOwner(aGroupId, aNewOwner, e));
}

IQVGroupManager::Group QVGroupManager::addAdmin(const std::string& aAdmin, const std::string& aGroupId,
                                                ErrorOut pError) {
    return syncForm<Group>(Operation::AddAdmin, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // The core wants the group id first, while this method takes the admin first. Swapped
        // strings would compile and address the wrong group.
        return wrapGroup(c.addGroupAdmin(aGroupId, aAdmin, e));
    });
}

void QVGroupManager::addAdmin(const std::string& aAdmin, const std::string& aGroupId,
                              GroupCompletion aCompletionBlock) {
    // Takes the admin before the group id, in the order of the blocking overload and not in that
    // of the core.
    QV_GROUP_TWIN(Operation::AddAdmin, addAdmin(aAdmin, aGroupId, e));
}

IQVGroupManager::Group QVGroupManager::removeAdmin(const std::string& aAdmin, const std::string& aGroupId,
                                                   ErrorOut pError) {
    return syncForm<Group>(Operation::RemoveAdmin, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // The id and the name change places here as well, for the same reason as in addAdmin().
        return wrapGroup(c.removeGroupAdmin(aGroupId, aAdmin, e));
    });
}

void QVGroupManager::removeAdmin(const std::string& aAdmin, const std::string& aGroupId,
                                 GroupCompletion aCompletionBlock) {
    QV_GROUP_TWIN(Operation::RemoveAdmin, removeAdmin(aAdmin, aGroupId, e));
}

IQVGroupManager::Group QVGroupManager::muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds,
                                                   const std::string& aGroupId, ErrorOut pError) {
    // Every name goes, empty ones included; the duration goes unchanged.
    return syncForm<Group>(Operation::Mute, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.muteGroupMembers(aGroupId, aMuteMembers, aMuteMilliseconds, e));
    });
}

void QVGroupManager::muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aGroupId,
                                 GroupCompletion aCompletionBlock) {
    // The names are copied as they are, and the blocking form passes them on unfiltered. Filtering
    // them here would make the two forms differ.
    QV_GROUP_TWIN(Operation::Mute, muteMembers(aMuteMembers, aMuteMilliseconds, aGroupId, e));
}

IQVGroupManager::Group QVGroupManager::unmuteMembers(const Names& aMembers, const std::string& aGroupId,
                                                     ErrorOut pError) {
    return syncForm<Group>(Operation::Unmute, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // Empty names are removed here, unlike in muteMembers(). {"a", ""} mutes with two entries
        // but unmutes with one.
        return wrapGroup(c.unmuteGroupMembers(aGroupId, withoutEmpty(aMembers), e));
    });
}

void QVGroupManager::unmuteMembers(const Names& aMembers, const std::string& aGroupId,
                                   GroupCompletion aCompletionBlock) {
    QV_GROUP_TWIN(Operation::Unmute, unmuteMembers(aMembers, aGroupId, e));
}

IQVGroupManager::Group QVGroupManager::updateGroupAnnouncementWithId(const std::string& aGroupId,
                                                                     const std::string& aAnnouncement,
                                                                     ErrorOut pError) {
    return syncForm<Group>(Operation::UpdateAnnouncement, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // An empty announcement is not rejected by the checks and is passed to the core.
        return wrapGroup(c.updateGroupAnnouncement(aGroupId, aAnnouncement, e));
    });
}

void QVGroupManager::updateGroupAnnouncementWithId(const std::string& aGroupId, const std::string& aAnnouncement,
                                                   GroupCompletion aCompletionBlock) {
    QV_GROUP_TWIN(Operation::UpdateAnnouncement, updateGroupAnnouncementWithId(aGroupId, aAnnouncement, e));
}

IQVGroupManager::Group QVGroupManager::updateGroupExtWithId(const std::string& aGroupId, const std::string& aExt,
                                                            ErrorOut pError) {
    return syncForm<Group>(Operation::UpdateExt, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.changeGroupExtension(aGroupId, aExt, e));
    });
}

void QVGroupManager::updateGroupExtWithId(const std::string& aGroupId, const std::string& aExt,
                                          GroupCompletion aCompletionBlock) {
    QV_GROUP_TWIN(Operation::UpdateExt, updateGroupExtWithId(aGroupId, aExt, e));
}

// --- shared files ---

namespace {

// The thread on which the core reports a session's callbacks, or none before start-up.
std::shared_ptr<quorvel::QVTaskQueue::QVTaskQueueThread> callbackThreadOf(quorvel::QVChatClient* client) {
    // Each link of the chain may be absent, and one missing link gives no thread. transfer() then
    // posts the outcome straight to the main queue.
    quorvel::QVChatClientImpl* impl = client ? client->impl() : nullptr;
    quorvel::QVSessionManager* session = impl ? impl->session() : nullptr;
    return session ? session->callbackThread() : nullptr;
}

}  // namespace

// Runs an upload or download as a task: checks, the core call with a callback for progress, then
// the outcome on the main queue. It does not use the twin helpers because progress and outcome
// have to reach the application in order. The lambda given as call may rely on the manager being
// alive, since the task holds it.
template <class Result>
void QVGroupManager::transfer(Operation operation, Arguments arguments, Progress progress,
                              std::function<Result(Core&, std::shared_ptr<quorvel::QVCallback>, quorvel::QVError&)> call,
                              std::function<void(Result, Error)> completion) {
    assert(ruleOf(operation).pattern == Pattern::Own);
    auto self = shared_from_this();
    scheduleOf(*this)([self, operation, arguments = std::move(arguments), progress = std::move(progress),
                call = std::move(call), completion = std::move(completion)](Error ended) {
        Result result{};
        // The login's own error comes first, and the checks are not made then. Otherwise they run
        // now, when the task starts, and not when the application made the call.
        Error error = ended ? ended : self->check(operation, arguments);
        Core* groups = self->core();
        // core() is read separately from the check, so it may have become null in between. This
        // test keeps the dereference below from meeting a null pointer.
        if (!error && !groups) error = QVError::errorWithDescription(kNotLoggedInText, kNotLoggedIn);
        // Read and written on the main queue only: a progress value that reaches the main queue
        // after the completion ran is dropped, so the application never sees progress after
        // the outcome.
        auto completed = std::make_shared<bool>(false);
        if (!error) {
            // Success and failure reach the application through the completion only; progress
            // goes to the main queue, one dispatch per value.
            auto callback = std::make_shared<quorvel::QVCallback>(
                *self->handle_, [] { return false; }, [](std::shared_ptr<quorvel::QVError>) { return false; },
                [progress, completed](int value) {
                    // Without a progress function the value ends here, and nothing is put on the
                    // main queue for it.
                    if (!progress) return;
                    DispatchQueue::main()->async([progress, completed, value] {
                        if (!*completed) progress(value);
                    });
                });
            quorvel::QVError coreError;
            // The core's error is kept apart from the result, and both are handed on: a completion
            // may receive a result together with an error. If a check failed, this is skipped and
            // the result stays the default one.
            result = call(*groups, std::move(callback), coreError);
            error = mapError(ruleOf(operation), coreError);
        }
        // Built and posted even when there is no completion, because it also sets the flag that
        // stops late progress values. Result and error are moved in, so they must not be used
        // below this point.
        auto outcome = [completion, completed, result = std::move(result), error = std::move(error)] {
            *completed = true;
            if (completion) completion(result, error);
        };
        // The core hands each progress value to the session's callback thread, which forwards it
        // to the main queue. The outcome takes the same road so that every value reported before
        // the transfer ended reaches the application first; when the thread drops its waiting
        // tasks (a logout), the outcome is still posted, as the holder goes.
        auto thread = callbackThreadOf(self->coreClient());
        // There is no callback thread whose order could be followed, so the outcome takes the
        // direct way.
        if (!thread) {
            DispatchQueue::main()->async(std::move(outcome));
            return;
        }
        // Posts from its destructor, so the outcome goes out whether the task runs or is thrown
        // away. It has to be destroyed exactly once: a copied Holder would post a second time,
        // which is why it is kept behind a shared pointer.
        struct Holder {
            std::function<void()> post;
            ~Holder() { DispatchQueue::main()->async(std::move(post)); }
        };
        // Created empty and filled in place. A filled temporary Holder would post the outcome from
        // its own destructor as well.
        auto holder = std::make_shared<Holder>();
        holder->post = std::move(outcome);
        // Running the task releases the holder, and so does destroying it unrun. If 50 and 100
        // were reported before the end, the thread forwards both first and then reaches this task,
        // so the main queue gets 50, 100 and the outcome. The lambda is mutable because reset()
        // changes its captured pointer.
        thread->executeTask([holder = std::move(holder)]() mutable { holder.reset(); });
    });
}

void QVGroupManager::uploadGroupSharedFileWithId(const std::string& aGroupId, const std::string& aFilePath,
                                                 Progress aProgressBlock, FileCompletion aCompletionBlock) {
    // The empty second and fourth arguments are the user and the file id, which LoginIdPath does
    // not look at. The path is tested for being empty; whether the file can be read is for the
    // core to find out.
    transfer<File>(
        Operation::Upload, Arguments{aGroupId, {}, aFilePath, {}}, std::move(aProgressBlock),
        [=](Core& c, std::shared_ptr<quorvel::QVCallback> callback, quorvel::QVError& e) {
            return qvsdk::QVMucSeam::fileWithSharedFilePtr(
                c.uploadGroupSharedFile(aGroupId, aFilePath, std::move(callback), e));
        },
        std::move(aCompletionBlock));
}

void QVGroupManager::downloadGroupSharedFileWithId(const std::string& aGroupId, const std::string& aFilePath,
                                                   const std::string& aSharedFileId, Progress aProgressBlock,
                                                   GroupCompletion aCompletionBlock) {
    // All of login, group id, path and file id are checked, in that order. The captured this is a
    // raw pointer, but transfer() keeps the manager alive in the same task that holds this lambda.
    transfer<Group>(
        Operation::Download, Arguments{aGroupId, {}, aFilePath, aSharedFileId}, std::move(aProgressBlock),
        [=, this](Core& c, std::shared_ptr<quorvel::QVCallback> callback, quorvel::QVError& e) {
            return wrapGroup(c.downloadGroupSharedFile(aGroupId, aFilePath, aSharedFileId, std::move(callback), e));
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::removeGroupSharedFileWithId(const std::string& aGroupId,
                                                                   const std::string& aSharedFileId, ErrorOut pError) {
    // The file id is the fourth value of Arguments; the two empty ones before it are user and
    // path. An empty file id gives 606, but only after the login and the group id have passed.
    return syncForm<Group>(Operation::RemoveFile, Arguments{aGroupId, {}, {}, aSharedFileId}, pError,
                           [&](Core& c, quorvel::QVError& e) {
                               return wrapGroup(c.deleteGroupSharedFile(aGroupId, aSharedFileId, e));
                           });
}

void QVGroupManager::removeGroupSharedFileWithId(const std::string& aGroupId, const std::string& aSharedFileId,
                                                 GroupCompletion aCompletionBlock) {
    QV_GROUP_TWIN(Operation::RemoveFile, removeGroupSharedFileWithId(aGroupId, aSharedFileId, e));
}

#undef QV_GROUP_TWIN

// --- joining, applications and invitations ---

IQVGroupManager::Group QVGroupManager::joinPublicGroup(const std::string& aGroupId, ErrorOut pError) {
    // A core error gives no group by this rule, so a non-null group means that the core reported
    // success.
    return syncForm<Group>(Operation::JoinPublic, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapGroup(c.joinPublicGroup(aGroupId, e));
    });
}

void QVGroupManager::joinPublicGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::JoinPublic, aGroupId,
        [](Core& c, const std::string& id, quorvel::QVError& e) { return c.joinPublicGroup(id, e); },
        std::move(aCompletionBlock));
}

// The applicant's name is left empty: the core applies under the logged-in user's name.
IQVGroupManager::Group QVGroupManager::applyJoinPublicGroup(const std::string& aGroupId, const std::string& aMessage,
                                                            ErrorOut pError) {
    return syncForm<Group>(Operation::Apply, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // The empty string is the applicant's place in the core's call. Putting the message there
        // by mistake would compile, as both are strings.
        return wrapGroup(c.applyJoinPublicGroup(aGroupId, std::string(), aMessage, e));
    });
}

void QVGroupManager::requestToJoinPublicGroup(const std::string& aGroupId, const std::string& aMessage,
                                              GroupCompletion aCompletionBlock) {
    // Only the group id and the message are given to the request. As with the other requests, an
    // empty id is not stopped here but goes to the core.
    completeByRequest(
        Operation::Apply, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.applyJoinPublicGroup(id, std::string(), aMessage, e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Error QVGroupManager::acceptJoinApplication(const std::string& aGroupId,
                                                             const std::string& aUsername) {
    Error error;
    // The user name is checked first, then the group id, then the login. The bool is discarded,
    // and the returned error is the whole outcome: null means accepted.
    syncForm<bool>(Operation::AcceptApplication, Arguments{aGroupId, aUsername, {}, {}}, &error,
                   [&](Core& c, quorvel::QVError& e) {
                       c.acceptJoinGroupApplication(aGroupId, aUsername, e);
                       return true;
                   });
    return error;
}

void QVGroupManager::approveJoinGroupRequest(const std::string& aGroupId, const std::string& aUsername,
                                             GroupCompletion aCompletionBlock) {
    // Gives the group to the completion, where the blocking form gives back the error alone. The
    // user name is not checked on this path, so an empty one reaches the core.
    completeByRequest(
        Operation::AcceptApplication, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.acceptJoinGroupApplication(id, aUsername, e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Error QVGroupManager::declineJoinApplication(const std::string& aGroupId,
                                                              const std::string& aUsername,
                                                              const std::string& aReason) {
    Error error;
    // An empty reason is allowed: the rule looks at the user name, the group id and the login.
    syncForm<bool>(Operation::DeclineApplication, Arguments{aGroupId, aUsername, {}, {}}, &error,
                   [&](Core& c, quorvel::QVError& e) {
                       c.declineJoinGroupApplication(aGroupId, aUsername, aReason, e);
                       return true;
                   });
    return error;
}

void QVGroupManager::declineJoinGroupRequest(const std::string& aGroupId, const std::string& aUsername,
                                             const std::string& aReason, GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::DeclineApplication, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.declineJoinGroupApplication(id, aUsername, aReason, e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::acceptInvitationFromGroup(const std::string& aGroupId,
                                                                 const std::string& aInviter, ErrorOut pError) {
    // The inviter takes the user's place in Arguments, so an empty inviter gives 101 before the
    // group id or the login is looked at.
    return syncForm<Group>(Operation::AcceptInvitation, Arguments{aGroupId, aInviter, {}, {}}, pError,
                           [&](Core& c, quorvel::QVError& e) {
                               return wrapGroup(c.acceptInvitationFromGroup(aGroupId, aInviter, e));
                           });
}

void QVGroupManager::acceptInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                               GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::AcceptInvitation, aGroupId,
        [=](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.acceptInvitationFromGroup(id, aInviter, e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Error QVGroupManager::declineInvitationFromGroup(const std::string& aGroupId,
                                                                  const std::string& aInviter,
                                                                  const std::string& aReason) {
    Error error;
    syncForm<bool>(Operation::DeclineInvitation, Arguments{aGroupId, aInviter, {}, {}}, &error,
                   [&](Core& c, quorvel::QVError& e) {
                       c.declineInvitationFromGroup(aGroupId, aInviter, aReason, e);
                       return true;
                   });
    return error;
}

void QVGroupManager::declineGroupInvitation(const std::string& aGroupId, const std::string& aInviter,
                                            const std::string& aReason, ErrorCompletion aCompletionBlock) {
    // The completion takes an error alone, while the helper passes a value as well, so it is
    // wrapped as in leaveGroup(). It stays empty if none was given, and the row still lets the
    // decline be sent.
    std::function<void(bool, Error)> completion;
    if (aCompletionBlock) completion = [aCompletionBlock](bool, Error error) { aCompletionBlock(std::move(error)); };
    // Declining leaves no group to return, so a bool stands in for both the raw and the converted
    // result. This path does not run check(), so the inviter and the group id go to the core as
    // given.
    completeByCoreCall<bool, bool>(
        Operation::DeclineInvitation,
        [=](Core& c, quorvel::QVError& e) {
            c.declineInvitationFromGroup(aGroupId, aInviter, aReason, e);
            return true;
        },
        [](const bool& done) { return done; }, std::move(completion));
}

// --- push ---

std::optional<IQVGroupManager::Names> QVGroupManager::getGroupsWithoutPushNotification(ErrorOut pError) {
    // Reads the list kept on the device and does not ask the core for it. It also does not wait
    // for the start-up login, so pushLookup() can call it without blocking on that.
    Error error = check(Operation::WithoutPush, {});
    std::optional<Names> result;
    if (!error) {
        auto stored =
            quorvel::platform::UserDefaults::standard().stringForKey(currentUsername() + qvsdk::kIgnoredGroupIdsSuffix);
        // A missing and an empty string both give no list. Splitting an empty string would give
        // one empty id instead.
        if (stored && !stored->empty()) {
            Names ids;
            size_t start = 0;
            // Splits at the commas. For "g1,g2" the first comma is at 2, which gives "g1" and
            // moves start to 3; no further comma is found, so the rest, "g2", is added and the
            // loop ends. Empty pieces are kept: "g1,,g2" gives three entries.
            while (true) {
                const size_t comma = stored->find(',', start);
                ids.push_back(stored->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            result = std::move(ids);
        }
    }
    // Written on success too, so an error left over from an earlier call is cleared.
    if (pError) *pError = error;
    return result;
}

IQVGroupManager::Error QVGroupManager::afterIgnore(const quorvel::QVError& coreError) {
    // Both push forms come here, so both map errors by the row of IgnorePush: unfiltered. On an
    // error the stored list is left alone, as the change was not made.
    if (Error error = mapError(ruleOf(Operation::IgnorePush), coreError)) return error;
    auto* push = client_ ? client_->getPushManager() : nullptr;
    auto configs = push ? push->getPushConfigs() : nullptr;
    // Without a configuration there is no list to copy: the stored one stays as it is.
    if (configs) QVPushOptions::saveIgnoredGroupIds(muc::names(configs->getIgnoredGroupIds()), currentUsername());
    return nullptr;
}

IQVGroupManager::Error QVGroupManager::ignoreGroupPush(const std::string& aGroupId, bool aIsIgnore) {
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) return ended;
    // An empty group id is reported before a missing login, as IdLogin orders it.
    if (Error error = check(Operation::IgnorePush, {aGroupId})) return error;
    auto* push = client_ ? client_->getPushManager() : nullptr;
    // check() looked for the group manager, not for the push manager, so this needs its own test.
    if (!push) return QVError::errorWithDescription(kNotLoggedInText, kNotLoggedIn);
    quorvel::QVError coreError;
    push->ignoreGroupPush(aGroupId, aIsIgnore, coreError);
    return afterIgnore(coreError);
}

IQVGroupManager::Error QVGroupManager::ignoreGroupsPush(const Names& aGroupIds, bool aIsIgnore) {
    // There is no call to check() here: the ids go to the core as given, even an empty list or
    // empty ids. What is tested is how the login ended and whether there is a push manager.
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) return ended;
    auto* push = client_ ? client_->getPushManager() : nullptr;
    if (!push) return QVError::errorWithDescription(kNotLoggedInText, kNotLoggedIn);
    quorvel::QVError coreError;
    push->ignoreGroupsPush(aGroupIds, aIsIgnore, coreError);
    return afterIgnore(coreError);
}

void QVGroupManager::updatePushServiceForGroup(const std::string& aGroupId, bool aIsPushEnabled,
                                               GroupCompletion aCompletionBlock) {
    auto self = shared_from_this();
    scheduleOf(*this)([self, aGroupId, aIsPushEnabled, completion = std::move(aCompletionBlock)](Error ended) {
        // The meaning is turned round: push enabled is false means ignore is true. The blocking
        // form also updates the stored list, so that is done before the completion runs.
        Error error = ended ? ended : self->ignoreGroupPush(aGroupId, !aIsPushEnabled);
        // The change has been made by now. Without a completion no one needs the group, so the
        // lookup and the main-queue dispatch are skipped.
        if (!completion) return;
        CoreGroup group;
        if (!error) {
            // The core may be gone after the change; the group then stays null although there is
            // no error.
            if (Core* groups = self->core()) group = groups->groupWithId(aGroupId);
        }
        // The group object is made on the main queue, just before the completion gets it. On an
        // error the completion gets a null group.
        DispatchQueue::main()->async(
            [self, completion, group, error] { completion(error ? nullptr : self->wrapGroup(group), error); });
    });
}

void QVGroupManager::updatePushServiceForGroups(const Names& aGroupIds, bool aIsPushEnabled,
                                                GroupsCompletion aCompletionBlock) {
    auto self = shared_from_this();
    scheduleOf(*this)([self, aGroupIds, aIsPushEnabled, completion = std::move(aCompletionBlock)](Error ended) {
        // One core call covers all the ids, so there is one error for the whole list and no result
        // for each id.
        Error error = ended ? ended : self->ignoreGroupsPush(aGroupIds, !aIsPushEnabled);
        if (!completion) return;
        std::vector<CoreGroup> groups;
        if (!error && !aGroupIds.empty()) {
            if (Core* core = self->core()) {
                // One lookup for each id, in the order given, so an id that appears twice is
                // looked up twice.
                for (const auto& id : aGroupIds) groups.push_back(core->groupWithId(id));
            }
        }
        DispatchQueue::main()->async([self, completion, groups, error] {
            completion(error ? Groups() : self->wrapGroups(groups), error);
        });
    });
}

// --- older names of the queries ---

IQVGroupManager::Groups QVGroupManager::getMyGroupsFromServerWithError(ErrorOut pError) {
    // Asks for the user's groups without paging, unlike getJoinedGroupsFromServerWithPage(). By
    // its rule the list is returned even with a core error.
    return syncForm<Groups>(Operation::MyGroups, {}, pError,
                            [this](Core& c, quorvel::QVError& e) { return wrapGroups(c.fetchAllMyGroups(e)); });
}

void QVGroupManager::getJoinedGroupsFromServerWithCompletion(GroupsCompletion aCompletionBlock) {
    std::weak_ptr<QVGroupManager> weak = weak_from_this();
    // Goes to handleGroupsRequest() directly, since completeByRequest() handles requests for a
    // single group.
    handleGroupsRequest(
        [weak](quorvel::QVError& e) {
            auto self = weak.lock();
            Core* groups = self ? self->core() : nullptr;
            // A manager or core that is gone is reported as a core error, so that it takes the
            // same way through plainError as one from the core itself. Returning just an empty
            // list would look like a user without groups.
            if (!groups) {
                e = quorvel::QVError(kNotLoggedIn, kNotLoggedInText);
                return std::vector<CoreGroup>();
            }
            return groups->fetchAllMyGroups(e);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Group QVGroupManager::fetchGroupInfo(const std::string& aGroupId, bool aIncludeMembersList,
                                                      ErrorOut pError) {
    return syncForm<Group>(Operation::GroupInfo, {aGroupId}, pError, [&](Core& c, quorvel::QVError& e) {
        // Passes the caller's choice about the member list on to the core; with false it makes the
        // same call as getGroupSpecificationFromServerWithId().
        return wrapGroup(c.fetchGroupSpecification(aGroupId, e, aIncludeMembersList));
    });
}

void QVGroupManager::getGroupSpecificationFromServerByID(const std::string& aGroupId, bool aIncludeMembersList,
                                                         GroupCompletion aCompletionBlock) {
    completeByRequest(
        Operation::GroupInfo, aGroupId,
        [aIncludeMembersList](Core& c, const std::string& id, quorvel::QVError& e) {
            return c.fetchGroupSpecification(id, e, aIncludeMembersList);
        },
        std::move(aCompletionBlock));
}

IQVGroupManager::Names QVGroupManager::fetchGroupBansList(const std::string& aGroupId, ErrorOut pError) {
    // Goes through the paged form, so the checks and the error mapping are those of the Blacklist
    // row.
    return getGroupBlacklistFromServerWithId(aGroupId, kOlderPageNumber, kOlderPageSize, pError);
}

void QVGroupManager::getGroupBlackListFromServerByID(const std::string& aGroupId, NamesCompletion aCompletionBlock) {
    // The row of BansList decides that the manager is held strongly and that nothing runs without
    // a completion. The checks on the group id and the login come from the blocking form it calls.
    completeByTwin<Names>(
        Operation::BansList,
        [aGroupId](QVGroupManager& m, ErrorOut e) {
            return m.getGroupBlacklistFromServerWithId(aGroupId, kOlderPageNumber, kOlderPageSize, e);
        },
        std::move(aCompletionBlock));
}
