/*
 * Offers the chat room operations over the core client's room manager in two forms: a blocking one
 * that returns its result, and one that reports to a completion. Blocking calls run through
 * syncForm(), which waits for the start-up login, checks login and room id and then runs a lambda
 * on the core. Completion forms rerun the blocking form, call the core and convert its answer, or
 * leave the checks to the core through handleChatroom(). The table kRules fixes the checks, exempt
 * code and way of completion for each operation. Core rooms are wrapped before they reach the
 * application, and room events go through a listener attached to the core.
 */
#include "api/ChatroomManager/QVChatroomManager.h"

#include <array>
#include <cassert>

#include "api/ChatroomManager/QVChatroomManagerListener.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVMucSeam.h"
#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/QVMucShapes.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/core/qvchatclient.h"
#include "src/muc/qvmuc.h"
#include "src/muc/qvmucsetting.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvresult.h"

namespace muc = qvsdk::muc;
using Operation = QVChatroomManager::Operation;
using CoreRoom = std::shared_ptr<quorvel::QVChatroom>;

namespace {

// Given by syncForm() for an empty room id, with the text that the operation's rule names.
constexpr int kInvalidChatroomId = 700;
// Two wordings of the same error 700. The rule picks one: joining, leaving and reading the details
// use this text, destroying, the lists and the administration the other.
constexpr const char* kIdInvalid = "Chatroom ID invalid";
constexpr const char* kIdIsInvalid = "Chatroom id is invalid";
// The exempt codes of Join and Leave. In both cases the user already is where the call was to
// bring him, in the room or out of it, so the call counts as a success.
constexpr int kAlreadyJoined = 701;
constexpr int kNotJoined = 702;

// How a completion form gets its result. A runs the blocking form of the same operation, B calls
// the core and converts the raw answer, C calls the core with the room id and leaves the checks to
// it. The helper for each kind asserts it, so a rule and the helper its operation uses must be
// changed together.
enum class Kind { A, B, C };

// How each operation checks, maps errors and completes.
struct Rule {
    // Has to equal the row's index in kRules, since ruleOf() finds the row by position and does
    // not search.
    Operation operation;
    const char* idText;       // the 700 text; null for operations without a room id
    int exemptCode;           // a core code that counts as success (0: none)
    bool resultWithError;     // the synchronous form builds its result also when the core failed
    Kind kind;                // the completion form's kind
    bool withoutCompletion;   // the completion form works also when given no completion
};

// Indexed by the value of the operation, so a new operation needs its row at the matching place
// and a larger array size. With too few rows the rest would be filled with zeros; such a row reads
// as operation 0, which differs from its index and fails the check below.
constexpr std::array<Rule, 23> kRules = {{
    {Operation::AllRooms, nullptr, 0, false, Kind::B, true},
    {Operation::RoomPage, nullptr, 0, false, Kind::B, false},
    {Operation::Create, nullptr, 0, false, Kind::A, true},
    {Operation::Join, kIdInvalid, kAlreadyJoined, false, Kind::C, true},
    {Operation::Leave, kIdInvalid, kNotJoined, false, Kind::A, true},
    {Operation::Destroy, kIdIsInvalid, 0, false, Kind::A, true},
    {Operation::Details, kIdInvalid, 0, false, Kind::C, true},
    {Operation::Info, kIdInvalid, 0, false, Kind::C, true},
    {Operation::Members, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::Bans, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::Mutes, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::Announcement, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::UpdateSubject, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::UpdateDescription, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::RemoveMembers, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::BlockMembers, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::UnblockMembers, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::TransferOwner, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::AddAdmin, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::RemoveAdmin, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::MuteMembers, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::UnmuteMembers, kIdIsInvalid, 0, true, Kind::A, true},
    {Operation::UpdateAnnouncement, kIdIsInvalid, 0, true, Kind::A, true},
}};

// Evaluated at compile time by the static_assert. Join stands at index 3, for example, so its
// enumeration value must be 3; swapping it with Leave in just one of the two places stops the
// build.
constexpr bool rulesInOrder() {
    for (size_t i = 0; i < kRules.size(); ++i) {
        if (static_cast<size_t>(kRules[i].operation) != i) return false;
    }
    return true;
}
static_assert(rulesInOrder(), "one rule per operation, in the order of the enumeration");

// The index is not range-checked: the argument must be an enumeration value that has a row.
const Rule& ruleOf(Operation operation) { return kRules[static_cast<size_t>(operation)]; }

// The core's error by the rule: none for 0 and for the exempt code, else the filtered error.
std::shared_ptr<QVError> mapError(const Rule& rule, const quorvel::QVError& error) {
    if (error.mErrorCode == quorvel::QVError::EM_NO_ERROR) return nullptr;
    // The first test keeps a rule without an exempt code, which holds 0, out of this comparison.
    // Example: code 702 gives null for Leave, whose exempt code it is, while for Destroy it goes
    // on to errorWithCoreError().
    if (rule.exemptCode != 0 && error.mErrorCode == rule.exemptCode) return nullptr;
    return qvsdk::errorWithCoreError(&error);
}

// Makes a mapper that takes just the core error, the shape muc::syncForm() is given. The operation
// is captured by value, so the mapper does not depend on this call's frame.
std::function<std::shared_ptr<QVError>(const quorvel::QVError&)> errorsOf(Operation operation) {
    return [operation](const quorvel::QVError& error) { return mapError(ruleOf(operation), error); };
}

// The mapper of kind B. It knows no exempt code, which fits AllRooms and RoomPage, whose rules
// have none.
std::shared_ptr<QVError> plainError(const quorvel::QVError& error) { return qvsdk::errorWithCoreError(&error); }

std::shared_ptr<QVChatroom> wrap(const CoreRoom& room) { return qvsdk::QVMucSeam::chatroomWithCoreImpl(room); }
// Join, Details and Info use this one, so a missing core room becomes a null result. Creation and
// the administration forms use wrap(), which passes the pointer on untested.
std::shared_ptr<QVChatroom> wrapOrNull(const CoreRoom& room) { return room ? wrap(room) : nullptr; }

IQVChatroomManager::Rooms wrapRooms(const std::vector<CoreRoom>& rooms) {
    return muc::wrapEach<QVChatroom>(rooms, [](const CoreRoom& room) { return wrap(room); });
}

// Member lists for the core: empty names dropped (creation, removal, block, unblock, unmute).
using muc::withoutEmpty;

// A missing core page gives a null page and not an empty one, in both forms of the page request,
// so the application has to test the pointer before reading it.
IQVChatroomManager::RoomPage convertPage(const std::shared_ptr<quorvel::QVPageResultRaw<CoreRoom>>& raw) {
    if (!raw) return nullptr;
    return QVPageResult<std::shared_ptr<QVChatroom>>::pageResultWithList(wrapRooms(raw->mItems), raw->mCount);
}

}  // namespace

// The listener is created before the body runs because the bridge is attached with a reference to
// it. It must stay alive until removeChatroomListener() has detached it. The base class is
// constructed first, so core() can already be used in the body.
QVChatroomManager::QVChatroomManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)),
      chatroomListener_(std::make_unique<qvsdk::QVChatroomManagerListener>()) {
    muc::attachBridge(client, core(), *chatroomListener_);
}

// The core client may be gone by now: the client object unregisters the bridge first
// (removeChatroomListener), before it releases the core client.
QVChatroomManager::~QVChatroomManager() = default;

// Looked up again for each use and not stored. A null client gives null, so callers must test the
// result; syncForm() reports it as not being logged in.
quorvel::QVChatroomManagerInterface* QVChatroomManager::core() const {
    return client_ ? client_->getChatroomManager() : nullptr;
}

// How a completion form's task reaches the global queue (held while the automatic login of
// start-up runs); called at once, while the manager is in the caller's hands.
static muc::Schedule scheduleOf(const QVChatroomManager& manager) {
    // The manager is captured by reference, so the returned function must not be kept beyond the
    // call it was made for. What the task itself needs later is held separately, by a shared or
    // weak pointer in the helpers below.
    return [&manager](std::function<void(IQVChatroomManager::Error)> task) {
        qvsdk::QVManagerSeam::whenLoginReturned(manager, std::move(task));
    };
}

// Must run while the core client still exists, because core() reaches the room manager through it;
// the destructor does not do this. The listener object itself stays with the manager, so the
// delegate methods can still be called afterwards.
void QVChatroomManager::removeChatroomListener() {
    muc::detachBridge(core(), chatroomListener_.get());
}

std::shared_ptr<QVMulticastDelegate<QVChatroomManagerDelegate>> QVChatroomManager::delegates() const {
    return chatroomListener_->multicastDelegate();
}

// Goes to the listener alone, without a check of login or core, so delegates can be registered
// before the user logs in.
void QVChatroomManager::addDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& aDelegate,
                                    quorvel::platform::DispatchQueuePtr aQueue) {
    chatroomListener_->addDelegate(aDelegate, std::move(aQueue));
}

void QVChatroomManager::removeDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& aDelegate) {
    chatroomListener_->removeDelegate(aDelegate);
}

// A blocking form made while the automatic login of start-up runs (the user reads as logged in
// before the core has a login) waits for that login, and fails with the error that ended it; a
// completion form is held until then (scheduleOf()).

IQVChatroomManager::Room QVChatroomManager::_getCharroomWithId(const std::string& aChatroomId) {
    // The wait has to come before the login check: during the automatic login _isLoggedIn() is
    // already true, and the call would reach a core that has no login yet. There is no error slot,
    // so a failed login, an empty id and a missing core all read as null.
    if (qvsdk::QVManagerSeam::waitUntilLoginReturns(*this)) return nullptr;
    auto* rooms = core();
    if (!_isLoggedIn() || aChatroomId.empty() || !rooms) return nullptr;
    return qvsdk::QVMucSeam::chatroomWithCoreImpl(rooms->chatroomWithId(aChatroomId));
}

// --- the three shapes ---

template <class Result>
Result QVChatroomManager::syncForm(Operation operation, const std::string& aChatroomId, ErrorOut pError,
                                   const std::function<Result(Core&, quorvel::QVError&)>& call) {
    // An error that ended the start-up login goes to the caller before any other check. The result
    // is then a default value: a null room or page, an empty list or text, or false. A caller that
    // passed no error slot sees just that value.
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) {
        if (pError) *pError = ended;
        return Result{};
    }
    const Rule& rule = ruleOf(operation);
    Core* rooms = core();
    Error checkError;
    // A missing core counts as not logged in. This test comes before the one for the id, so a
    // logged-out call with an empty id reports the login error and not 700.
    if (!_isLoggedIn() || !rooms) {
        checkError = QVError::errorWithDescription(muc::kNotLoggedInText, muc::kNotLoggedIn);
    } else if (rule.idText && aChatroomId.empty()) {
        // AllRooms, RoomPage and Create pass an empty id and have no idText, which keeps them out
        // of this branch. For an empty id Join gives 700 with "Chatroom ID invalid", Mutes gives
        // 700 with "Chatroom id is invalid".
        checkError = QVError::errorWithDescription(rule.idText, kInvalidChatroomId);
    }
    // `rooms` can be null here, but then checkError is set, so `call` must not be run when there
    // is a check error. The flag from the rule decides whether the result survives a core error:
    // it does for MuteMembers and does not for Join.
    return muc::syncForm<Core, Result>(std::move(checkError), rooms, pError, rule.resultWithError,
                                       errorsOf(operation), call);
}

// Serves kind A. The completion form runs the blocking form on the manager, so checks, error
// mapping and result are written once and cannot drift apart between the two forms.
template <class Result>
void QVChatroomManager::completeBySyncForm(Operation operation,
                                           std::function<Result(QVChatroomManager&, ErrorOut)> syncForm,
                                           std::function<void(Result, Error)> completion) {
    // Kind A has no early return for a missing completion, so its rules must allow one: an
    // application may leave a room without asking for the outcome. The assert is gone in builds
    // with NDEBUG, where the cast to void keeps `operation` from being reported as unused.
    assert(ruleOf(operation).kind == Kind::A && ruleOf(operation).withoutCompletion);
    (void)operation;
    // The manager is passed as a weak pointer, so a task that is still waiting does not by this
    // argument keep it alive; kinds B and C hold a shared pointer instead.
    muc::completeByTwin<QVChatroomManager, Result>(scheduleOf(*this), weak_from_this(), nullptr, std::move(syncForm),
                                                   std::move(completion));
}

// Serves kind B. The request goes to the core without passing syncForm(), so the login check made
// there does not take place here. Raw is what the core returns, Result what the application
// receives, and `convert` leads from one to the other.
template <class Raw, class Result>
void QVChatroomManager::completeByCoreCall(Operation operation, std::function<Raw(Core&, quorvel::QVError&)> request,
                                           std::function<Result(const Raw&)> convert,
                                           std::function<void(Result, Error)> completion) {
    const Rule& rule = ruleOf(operation);
    assert(rule.kind == Kind::B);
    // A page request without a completion ends here and nothing is scheduled. AllRooms has
    // withoutCompletion set and goes on even if nobody waits for the list.
    if (!completion && !rule.withoutCompletion) return;
    // Held by the getter passed below, so the manager lives as long as that function does. The
    // manager must be owned by a shared_ptr, otherwise shared_from_this() throws; this also rules
    // out a call from the constructor.
    auto self = shared_from_this();
    muc::completeByCoreCall<Core, Raw, Result>(scheduleOf(*this), [self] { return self->core(); }, std::move(request),
                                               std::move(convert), plainError, std::move(completion));
}

// Serves kind C, the completion forms that ask for one room by its id. There is no local check of
// the id: an empty one is passed on, while the blocking form of the same operation answers it with
// 700.
void QVChatroomManager::handleChatroom(Operation operation, const std::string& aChatroomId,
                                       std::function<CoreRoom(Core&, const std::string&, quorvel::QVError&)> request,
                                       RoomCompletion completion) {
    assert(ruleOf(operation).kind == Kind::C && ruleOf(operation).withoutCompletion);
    (void)operation;
    // The request may run after this method has returned, and scheduleOf() keeps no more than a
    // reference, so the getter needs its own hold on the manager.
    auto self = shared_from_this();
    // The core decides every check here; only "already joined" is no error. The room comes back
    // also with an error.
    muc::completeByRequest<CoreRoom, Room>(
        scheduleOf(*this),
        muc::onCore<Core, CoreRoom>([self] { return self->core(); }, aChatroomId, std::move(request)),
        [](const quorvel::QVError& error) {
            // Join, Details and Info share this mapper, so 701 gives no error in any of them.
            // Other codes, 0 included, go to errorWithCoreError(), whereas mapError() answers 0
            // itself.
            return error.mErrorCode == kAlreadyJoined ? nullptr : qvsdk::errorWithCoreError(&error);
        },
        [](const CoreRoom& room, const Error&) { return wrapOrNull(room); }, std::move(completion));
}

// --- rooms ---

IQVChatroomManager::Rooms QVChatroomManager::getAllChatroomsFromServerWithError(ErrorOut pError) {
    // The empty id passes the check because the rule of AllRooms has no idText.
    return syncForm<Rooms>(Operation::AllRooms, std::string(), pError,
                           [](Core& c, quorvel::QVError& e) { return wrapRooms(c.fetchAllChatrooms(e)); });
}

void QVChatroomManager::getAllChatroomsFromServerWithCompletion(RoomsCompletion aCompletionBlock) {
    // Uses the core call and converter of the blocking form, but by kind B: errors go through
    // plainError() and the converter is passed separately.
    completeByCoreCall<std::vector<CoreRoom>, Rooms>(
        Operation::AllRooms, [](Core& c, quorvel::QVError& e) { return c.fetchAllChatrooms(e); }, wrapRooms,
        std::move(aCompletionBlock));
}

IQVChatroomManager::RoomPage QVChatroomManager::getChatroomsFromServerWithPage(int64_t aPageNum, int64_t aPageSize,
                                                                               ErrorOut pError) {
    return syncForm<RoomPage>(Operation::RoomPage, std::string(), pError, [&](Core& c, quorvel::QVError& e) {
        // The core takes page number and size as int, so both are expected to fit into one.
        // Capturing by reference is enough in the blocking forms, as the lambda is used while this
        // call is still running.
        return convertPage(c.fetchChatroomsWithPage(static_cast<int>(aPageNum), static_cast<int>(aPageSize), e));
    });
}

void QVChatroomManager::getChatroomsFromServerWithPage(int64_t aPageNum, int64_t aPageSize,
                                                       PageCompletion aCompletionBlock) {
    using Raw = std::shared_ptr<quorvel::QVPageResultRaw<CoreRoom>>;
    // Number and size are copied into the lambda, already narrowed to int, because it can run
    // after this call has returned.
    completeByCoreCall<Raw, RoomPage>(
        Operation::RoomPage,
        [page = static_cast<int>(aPageNum), size = static_cast<int>(aPageSize)](Core& c, quorvel::QVError& e) {
            return c.fetchChatroomsWithPage(page, size, e);
        },
        convertPage, std::move(aCompletionBlock));
}

IQVChatroomManager::Room QVChatroomManager::createChatroomWithSubject(const std::string& aSubject,
                                                                      const std::string& aDescription,
                                                                      const Names& aInvitees,
                                                                      const std::string& aMessage,
                                                                      int64_t aMaxMembersCount, ErrorOut pError) {
    return syncForm<Room>(Operation::Create, std::string(), pError, [&](Core& c, quorvel::QVError& e) {
        // An open public room: anyone may join, no confirmation of invitations.
        const quorvel::QVMucSetting setting(quorvel::QVMucSetting::STYLE_PUBLIC_OPEN_JOIN,
                                            static_cast<int32_t>(aMaxMembersCount), false, std::string());
        // The limit is narrowed to 32 bits for the setting, and empty names are taken out of the
        // invitees. By its rule Create keeps no result with a core error, so a failed creation
        // yields no room.
        return wrap(c.createChatroom(aSubject, aDescription, aMessage, setting, withoutEmpty(aInvitees), e));
    });
}

void QVChatroomManager::createChatroomWithSubject(const std::string& aSubject, const std::string& aDescription,
                                                  const Names& aInvitees, const std::string& aMessage,
                                                  int64_t aMaxMembersCount, RoomCompletion aCompletionBlock) {
    completeBySyncForm<Room>(
        Operation::Create,
        [=](QVChatroomManager& m, ErrorOut e) {
            // The arguments are captured by value because the caller's strings may be gone when
            // the task runs. The call goes through `m`; naming a member of this manager directly
            // would capture a bare `this`, which does not keep the manager alive.
            return m.createChatroomWithSubject(aSubject, aDescription, aInvitees, aMessage, aMaxMembersCount, e);
        },
        std::move(aCompletionBlock));
}

IQVChatroomManager::Room QVChatroomManager::joinChatroom(const std::string& aChatroomId, ErrorOut pError) {
    // Code 701 is exempt, so joining a room twice is a success, and the result is the room the
    // core returns with it, or null if it returns none.
    return syncForm<Room>(Operation::Join, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapOrNull(c.joinChatroom(aChatroomId, e));
    });
}

void QVChatroomManager::joinChatroom(const std::string& aChatroomId, RoomCompletion aCompletionBlock) {
    // Goes to the core directly and not through the blocking form. That form drops the room when
    // the core reports an error; here the completion gets both the error and the room that came
    // with it.
    handleChatroom(
        Operation::Join, aChatroomId,
        [](Core& c, const std::string& id, quorvel::QVError& e) { return c.joinChatroom(id, e); },
        std::move(aCompletionBlock));
}

void QVChatroomManager::leaveChatroom(const std::string& aChatroomId, ErrorOut pError) {
    // The core call returns nothing, so a bool fills the place of the result and is ignored; the
    // outcome is told by pError. Code 702, not being in the room, is mapped to no error.
    syncForm<bool>(Operation::Leave, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        c.leaveChatroom(aChatroomId, e);
        return true;
    });
}

void QVChatroomManager::leaveChatroom(const std::string& aChatroomId, ErrorCompletion aCompletionBlock) {
    std::function<void(bool, Error)> completion;
    // The adapter drops the bool that stands for the result. Without this test an empty completion
    // would be wrapped into a function that looks set, and calling it would throw
    // std::bad_function_call.
    if (aCompletionBlock) completion = [aCompletionBlock](bool, Error error) { aCompletionBlock(error); };
    completeBySyncForm<bool>(
        Operation::Leave,
        [aChatroomId](QVChatroomManager& m, ErrorOut e) {
            m.leaveChatroom(aChatroomId, e);
            return true;
        },
        std::move(completion));
}

IQVChatroomManager::Error QVChatroomManager::destroyChatroom(const std::string& aChatroomId) {
    // This form returns its error, so a local variable serves as the error slot that syncForm()
    // fills; null means success. Unlike Leave it has no exempt code.
    Error error;
    syncForm<bool>(Operation::Destroy, aChatroomId, &error, [&](Core& c, quorvel::QVError& e) {
        c.destroyChatroom(aChatroomId, e);
        return true;
    });
    return error;
}

void QVChatroomManager::destroyChatroom(const std::string& aChatroomId, ErrorCompletion aCompletionBlock) {
    std::function<void(bool, Error)> completion;
    if (aCompletionBlock) completion = [aCompletionBlock](bool, Error error) { aCompletionBlock(error); };
    completeBySyncForm<bool>(
        Operation::Destroy,
        [aChatroomId](QVChatroomManager& m, ErrorOut e) {
            // The blocking form returns the error, so it is copied into the slot by hand. From
            // there it reaches the completion in the same way as for the forms that take an
            // ErrorOut.
            if (e) *e = m.destroyChatroom(aChatroomId);
            return true;
        },
        std::move(completion));
}

IQVChatroomManager::Room QVChatroomManager::getChatroomSpecificationFromServerWithId(const std::string& aChatroomId,
                                                                                     ErrorOut pError) {
    return syncForm<Room>(Operation::Details, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // The last argument asks for the room without its member list; fetchChatroomInfo() leaves
        // that choice to the caller.
        return wrapOrNull(c.fetchChatroomSpecification(aChatroomId, e, false));
    });
}

void QVChatroomManager::getChatroomSpecificationFromServerWithId(const std::string& aChatroomId,
                                                                 RoomCompletion aCompletionBlock) {
    // An empty id is left to the core here, and a room that arrives together with an error is
    // passed on, as in the other forms of kind C.
    handleChatroom(
        Operation::Details, aChatroomId,
        [](Core& c, const std::string& id, quorvel::QVError& e) { return c.fetchChatroomSpecification(id, e, false); },
        std::move(aCompletionBlock));
}

IQVChatroomManager::Room QVChatroomManager::fetchChatroomInfo(const std::string& aChatroomId, bool aIncludeMembersList,
                                                              ErrorOut pError) {
    // A separate operation from Details, but with the same rule; what differs is the flag for the
    // member list.
    return syncForm<Room>(Operation::Info, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        return wrapOrNull(c.fetchChatroomSpecification(aChatroomId, e, aIncludeMembersList));
    });
}

void QVChatroomManager::getChatroomSpecificationFromServerByID(const std::string& aChatroomId,
                                                               bool aIncludeMembersList,
                                                               RoomCompletion aCompletionBlock) {
    handleChatroom(
        Operation::Info, aChatroomId,
        [aIncludeMembersList](Core& c, const std::string& id, quorvel::QVError& e) {
            // The id arrives as a parameter, since handleChatroom() passes it along with the
            // request. The flag is the one thing the lambda has to carry, and it is copied.
            return c.fetchChatroomSpecification(id, e, aIncludeMembersList);
        },
        std::move(aCompletionBlock));
}

IQVChatroomManager::NameCursor QVChatroomManager::getChatroomMemberListFromServerWithId(const std::string& aChatroomId,
                                                                                        const std::string& aCursor,
                                                                                        int64_t aPageSize,
                                                                                        ErrorOut pError) {
    return syncForm<NameCursor>(Operation::Members, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        auto raw = c.fetchChatroomMembers(aChatroomId, aCursor, static_cast<int>(aPageSize), e);
        // Members keeps its result with a core error, so a failed fetch still gives an object with
        // an empty list and an empty cursor. The error slot must be read to tell this from a room
        // without members. convertPage() answers a missing page with null instead.
        if (!raw) return QVCursorResult<std::string>::cursorResultWithList({}, std::string());
        return QVCursorResult<std::string>::cursorResultWithList(muc::names(raw->mItems),
                                                                 QVStringUtil::stdToNSString(raw->mCursor));
    });
}

void QVChatroomManager::getChatroomMemberListFromServerWithId(const std::string& aChatroomId,
                                                              const std::string& aCursor, int64_t aPageSize,
                                                              CursorCompletion aCompletionBlock) {
    completeBySyncForm<NameCursor>(
        Operation::Members,
        [=](QVChatroomManager& m, ErrorOut e) {
            // The error slot as last argument selects the blocking overload. Passing a completion
            // here would select this very method again and schedule it without end.
            return m.getChatroomMemberListFromServerWithId(aChatroomId, aCursor, aPageSize, e);
        },
        std::move(aCompletionBlock));
}

IQVChatroomManager::Names QVChatroomManager::getChatroomBlacklistFromServerWithId(const std::string& aChatroomId,
                                                                                  int64_t aPageNum, int64_t aPageSize,
                                                                                  ErrorOut pError) {
    return syncForm<Names>(Operation::Bans, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // By the rule of Bans, names the core returns along with an error are kept, so a non-empty
        // list does not prove success. Page number and size are narrowed to int as in the room
        // page request.
        return muc::names(
            c.fetchChatroomBans(aChatroomId, static_cast<int>(aPageNum), static_cast<int>(aPageSize), e));
    });
}

void QVChatroomManager::getChatroomBlacklistFromServerWithId(const std::string& aChatroomId, int64_t aPageNum,
                                                             int64_t aPageSize, NamesCompletion aCompletionBlock) {
    completeBySyncForm<Names>(
        Operation::Bans,
        [=](QVChatroomManager& m, ErrorOut e) {
            return m.getChatroomBlacklistFromServerWithId(aChatroomId, aPageNum, aPageSize, e);
        },
        std::move(aCompletionBlock));
}

IQVChatroomManager::Names QVChatroomManager::getChatroomMuteListFromServerWithId(const std::string& aChatroomId,
                                                                                 int64_t aPageNum, int64_t aPageSize,
                                                                                 ErrorOut pError) {
    return syncForm<Names>(Operation::Mutes, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // Mute entries hold an expiry besides the name, so they need a helper of their own; the
        // application receives just the names.
        return muc::mutedNames(
            c.fetchChatroomMutes(aChatroomId, static_cast<int>(aPageNum), static_cast<int>(aPageSize), e));
    });
}

void QVChatroomManager::getChatroomMuteListFromServerWithId(const std::string& aChatroomId, int64_t aPageNum,
                                                            int64_t aPageSize, NamesCompletion aCompletionBlock) {
    completeBySyncForm<Names>(
        Operation::Mutes,
        [=](QVChatroomManager& m, ErrorOut e) {
            return m.getChatroomMuteListFromServerWithId(aChatroomId, aPageNum, aPageSize, e);
        },
        std::move(aCompletionBlock));
}

std::string QVChatroomManager::getChatroomAnnouncementWithId(const std::string& aChatroomId, ErrorOut pError) {
    return syncForm<std::string>(Operation::Announcement, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // An empty text may be an empty announcement or the default value after a failed check;
        // pError tells them apart.
        return QVStringUtil::stdToNSString(c.fetchChatroomAnnouncement(aChatroomId, e));
    });
}

void QVChatroomManager::getChatroomAnnouncementWithId(const std::string& aChatroomId,
                                                      TextCompletion aCompletionBlock) {
    completeBySyncForm<std::string>(
        Operation::Announcement,
        [=](QVChatroomManager& m, ErrorOut e) { return m.getChatroomAnnouncementWithId(aChatroomId, e); },
        std::move(aCompletionBlock));
}

// --- administration: the room comes back also with an error ---

// Kind A with a room result: the synchronous form `call` on the manager `m` with the error `e`.
#define QV_ROOM_COMPLETION(operation, call)                                                              \
    completeBySyncForm<Room>(                                                                              \
        operation, [=](QVChatroomManager& m, ErrorOut e) { return m.call; }, std::move(aCompletionBlock))

IQVChatroomManager::Room QVChatroomManager::updateSubject(const std::string& aSubject, const std::string& aChatroomId,
                                                          ErrorOut pError) {
    // The rule keeps the result with a core error, so a room that comes back does not mean the
    // subject was changed; pError has to be read. The same holds for the other administration
    // forms.
    return syncForm<Room>(Operation::UpdateSubject, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // The core takes the room id first and the text second, the reverse of this method. Both
        // are strings, so a swap would compile and go unnoticed.
        return wrap(c.changeChatroomSubject(aChatroomId, aSubject, e));
    });
}

void QVChatroomManager::updateSubject(const std::string& aSubject, const std::string& aChatroomId,
                                      RoomCompletion aCompletionBlock) {
    // The macro relies on the names used here: `e` is the error slot that its lambda declares, and
    // the completion parameter must be called aCompletionBlock. Ending the call with `e` selects
    // the blocking overload.
    QV_ROOM_COMPLETION(Operation::UpdateSubject, updateSubject(aSubject, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::updateDescription(const std::string& aDescription,
                                                              const std::string& aChatroomId, ErrorOut pError) {
    return syncForm<Room>(Operation::UpdateDescription, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // The id goes first again, against the order of this method's parameters.
        return wrap(c.changeChatroomDescription(aChatroomId, aDescription, e));
    });
}

void QVChatroomManager::updateDescription(const std::string& aDescription, const std::string& aChatroomId,
                                          RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::UpdateDescription, updateDescription(aDescription, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::removeMembers(const Names& aMembers, const std::string& aChatroomId,
                                                          ErrorOut pError) {
    return syncForm<Room>(Operation::RemoveMembers, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // A list of "a", "" and "b" goes to the core as "a" and "b". If nothing but empty names
        // was given, the core is still called, with an empty list.
        return wrap(c.removeChatroomMembers(aChatroomId, withoutEmpty(aMembers), e));
    });
}

void QVChatroomManager::removeMembers(const Names& aMembers, const std::string& aChatroomId,
                                      RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::RemoveMembers, removeMembers(aMembers, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::blockMembers(const Names& aMembers, const std::string& aChatroomId,
                                                         ErrorOut pError) {
    return syncForm<Room>(Operation::BlockMembers, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // Empty names are dropped as in removeMembers(), and the id moves to the front for the
        // core.
        return wrap(c.blockChatroomMembers(aChatroomId, withoutEmpty(aMembers), e));
    });
}

void QVChatroomManager::blockMembers(const Names& aMembers, const std::string& aChatroomId,
                                     RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::BlockMembers, blockMembers(aMembers, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::unblockMembers(const Names& aMembers, const std::string& aChatroomId,
                                                           ErrorOut pError) {
    return syncForm<Room>(Operation::UnblockMembers, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        return wrap(c.unblockChatroomMembers(aChatroomId, withoutEmpty(aMembers), e));
    });
}

void QVChatroomManager::unblockMembers(const Names& aMembers, const std::string& aChatroomId,
                                       RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::UnblockMembers, unblockMembers(aMembers, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::updateChatroomOwner(const std::string& aChatroomId,
                                                                const std::string& aNewOwner, ErrorOut pError) {
    return syncForm<Room>(Operation::TransferOwner, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // Here both sides take the id first. The new owner's name is not checked in this method,
        // so an empty one goes to the core as it is.
        return wrap(c.transferChatroomOwner(aChatroomId, aNewOwner, e));
    });
}

void QVChatroomManager::updateChatroomOwner(const std::string& aChatroomId, const std::string& aNewOwner,
                                            RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::TransferOwner, updateChatroomOwner(aChatroomId, aNewOwner, e));
}

IQVChatroomManager::Room QVChatroomManager::addAdmin(const std::string& aAdmin, const std::string& aChatroomId,
                                                     ErrorOut pError) {
    return syncForm<Room>(Operation::AddAdmin, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // The parameters are swapped for the core, id before admin; both are strings, so the
        // compiler would not notice a mistake.
        return wrap(c.addChatroomAdmin(aChatroomId, aAdmin, e));
    });
}

void QVChatroomManager::addAdmin(const std::string& aAdmin, const std::string& aChatroomId,
                                 RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::AddAdmin, addAdmin(aAdmin, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::removeAdmin(const std::string& aAdmin, const std::string& aChatroomId,
                                                        ErrorOut pError) {
    return syncForm<Room>(Operation::RemoveAdmin, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // Same swap as in addAdmin(): the core wants the id before the name.
        return wrap(c.removeChatroomAdmin(aChatroomId, aAdmin, e));
    });
}

void QVChatroomManager::removeAdmin(const std::string& aAdmin, const std::string& aChatroomId,
                                    RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::RemoveAdmin, removeAdmin(aAdmin, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds,
                                                        const std::string& aChatroomId, ErrorOut pError) {
    // Every text goes, empty ones included; the duration goes unchanged.
    return syncForm<Room>(Operation::MuteMembers, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // The duration stays a 64-bit number, while page numbers and sizes are narrowed to int.
        return wrap(c.muteChatroomMembers(aChatroomId, aMuteMembers, aMuteMilliseconds, e));
    });
}

void QVChatroomManager::muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds,
                                    const std::string& aChatroomId, RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::MuteMembers, muteMembers(aMuteMembers, aMuteMilliseconds, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::unmuteMembers(const Names& aMembers, const std::string& aChatroomId,
                                                          ErrorOut pError) {
    return syncForm<Room>(Operation::UnmuteMembers, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // Empty names are dropped before the call, although muteMembers() sends them on; the two
        // lists are therefore not treated alike.
        return wrap(c.unmuteChatroomMembers(aChatroomId, withoutEmpty(aMembers), e));
    });
}

void QVChatroomManager::unmuteMembers(const Names& aMembers, const std::string& aChatroomId,
                                      RoomCompletion aCompletionBlock) {
    QV_ROOM_COMPLETION(Operation::UnmuteMembers, unmuteMembers(aMembers, aChatroomId, e));
}

IQVChatroomManager::Room QVChatroomManager::updateChatroomAnnouncementWithId(const std::string& aChatroomId,
                                                                             const std::string& aAnnouncement,
                                                                             ErrorOut pError) {
    return syncForm<Room>(Operation::UpdateAnnouncement, aChatroomId, pError, [&](Core& c, quorvel::QVError& e) {
        // Id first on both sides, unlike updateSubject() and updateDescription(), which take the
        // text first.
        return wrap(c.updateChatroomAnnouncement(aChatroomId, aAnnouncement, e));
    });
}

void QVChatroomManager::updateChatroomAnnouncementWithId(const std::string& aChatroomId,
                                                         const std::string& aAnnouncement,
                                                         RoomCompletion aCompletionBlock) {
    // The arguments keep the id-first order of the blocking form; exchanged strings would compile
    // and send the announcement as the room id.
    QV_ROOM_COMPLETION(Operation::UpdateAnnouncement, updateChatroomAnnouncementWithId(aChatroomId, aAnnouncement, e));
}

#undef QV_ROOM_COMPLETION
