/*
 * Stands in for the group manager in core tests: operations pass through answer(), which logs a
 * line and picks the programmed code, and then return data from the state the setters filled.
 * Operations about one group use groupCall(), which adds the lookup of the shared group object,
 * and the two transfers end with report(). One mutex guards the state and is not recursive, so
 * helpers lock it for themselves, apart from groupLocked(), which expects it held. Callbacks run
 * with the mutex released. The code is chosen at the moment of the call, so a test programs the
 * stub first.
 */
#pragma once
// A programmable core group manager. By default every operation fails with GENERAL_ERROR and
// yields nothing, so a core test that reaches one by mistake sees it. A test may instead set the
// code each operation answers (one default, one per operation) and read back every call with its
// arguments. It keeps one group object per id (groupWithId, and the group every group operation
// returns, also with an error, as the real manager does), and answers lists from what the test
// set. Transfers report the programmed progress values through the completion object and keep
// it, so a test can report more after the transfer.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/core/qvmanagerinterfaces.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmucsetting.h"
#include "src/runtime/qvcallback.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvresult.h"

namespace quorvel::test {

// The returned data does not depend on the code: an operation programmed to fail still hands out
// the groups, names, files or text that were set. A test that expects a failure has to look at the
// error object and not for a missing result.
class GroupManagerStub : public QVCoreGroupManager {
public:
    // --- programming ---
    // The code (and text) of operations without their own; code 0 makes them succeed.
    void setDefaultCode(int code, const std::string& text = "no group manager in this test") {
        // Entries in mCodes are left alone, so it makes no difference whether this runs before or
        // after setCode().
        std::lock_guard<std::mutex> g(mMutex);
        mDefault = {code, text};
    }
    // The name has to equal the string the method passes to answer(), which is the method's own
    // name; any other name is stored without effect. A stored entry can be replaced but not
    // removed, and one with code 0 makes that operation succeed while the others keep the default.
    void setCode(const std::string& operation, int code, const std::string& text = std::string()) {
        std::lock_guard<std::mutex> g(mMutex);
        mCodes[operation] = {code, text};
    }
    // What list operations return: these groups (null entries kept) for the group lists, these
    // names for the name lists (members, bans, mutes), these files, this text and cursor.
    void setGroups(std::vector<GroupPtr> groups) {
        std::lock_guard<std::mutex> g(mMutex);
        mGroups = std::move(groups);
    }
    void setNames(Names names) {
        std::lock_guard<std::mutex> g(mMutex);
        mNames = std::move(names);
    }
    void setFiles(std::vector<SharedFilePtr> files) {
        std::lock_guard<std::mutex> g(mMutex);
        mFiles = std::move(files);
    }
    void setText(std::string text) {
        std::lock_guard<std::mutex> g(mMutex);
        mText = std::move(text);
    }
    // Handed back whatever cursor the caller sent in, so the stub does not move on to a next page
    // by itself; a test of paging changes the cursor and the data between calls.
    void setCursor(std::string cursor) {
        std::lock_guard<std::mutex> g(mMutex);
        mCursor = std::move(cursor);
    }
    // The values go to onProgress in this order in every later transfer, without sorting or range
    // checks, so a test can also send repeated or falling values.
    void setProgress(std::vector<int> values) {
        std::lock_guard<std::mutex> g(mMutex);
        mProgress = std::move(values);
    }

    // --- what was called ---
    // "<operation>:<arguments joined by '|'>", in call order.
    std::vector<std::string> calls() const {
        // The caller gets a copy and can walk it while other threads still add calls.
        std::lock_guard<std::mutex> g(mMutex);
        return mCalls;
    }
    // The calls of one operation.
    std::vector<std::string> calls(const std::string& operation) const {
        std::lock_guard<std::mutex> g(mMutex);
        std::vector<std::string> out;
        for (const auto& call : mCalls) {
            // A search with rfind at position 0 only tests the start of the line. The colon
            // belongs to the prefix: without it "fetchAllMyGroups" would also match
            // "fetchAllMyGroupsWithPage:1|20".
            if (call.rfind(operation + ":", 0) == 0) out.push_back(call);
        }
        return out;
    }
    // Only the log is emptied; programmed codes, group objects and the last completion object
    // stay.
    void clearCalls() {
        std::lock_guard<std::mutex> g(mMutex);
        mCalls.clear();
    }
    // The completion object of the last transfer.
    std::shared_ptr<QVCallback> lastCallback() const {
        // Null before the first transfer, and again after a transfer that was called without a
        // completion object.
        std::lock_guard<std::mutex> g(mMutex);
        return mLastCallback;
    }
    // The names a and b give "[a,b]", and no names give "[]". The brackets keep a list apart from
    // the arguments around it in a log line. Names are not escaped, so a comma inside a name looks
    // like two names.
    static std::string joined(const Names& names) {
        std::string out = "[";
        for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
        return out + "]";
    }

    // --- the interface ---
    GroupPtr groupWithId(const std::string& id) override {
        // An unknown id is no error: its object is made on first use. Later calls return the same
        // object, so what a test changes on it is seen by the code under test.
        std::lock_guard<std::mutex> g(mMutex);
        return groupLocked(id);
    }
    // The comma operator runs answer() to its end before groups() starts, so the mutex is free
    // again when groups() locks it.
    GroupList allMyGroups(QVError& e) override { return answer("allMyGroups", {}, e), groups(); }
    GroupList loadAllMyGroupsFromDB() override {
        // There is no error parameter to fill here, so the programmed code is dropped and only the
        // log entry shows the call.
        QVError ignored;
        return answer("loadAllMyGroupsFromDB", {}, ignored), groups();
    }
    GroupList fetchAllMyGroups(QVError& e) override { return answer("fetchAllMyGroups", {}, e), groups(); }
    // Page and size only reach the log: page 1 with size 20 gives "fetchAllMyGroupsWithPage:1|20",
    // and the whole list comes back for any page.
    GroupList fetchAllMyGroupsWithPage(int page, int size, QVError& e) override {
        return answer("fetchAllMyGroupsWithPage", {num(page), num(size)}, e), groups();
    }
    std::shared_ptr<ObjectCursorResult> fetchPublicGroupsWithCursor(const std::string& cursor, int size,
                                                                    QVError& e) override {
        answer("fetchPublicGroupsWithCursor", {cursor, num(size)}, e);
        std::vector<std::shared_ptr<QVBaseObject>> items;
        // The pointers are copied one by one because a vector of group pointers does not convert
        // to a vector of base pointers. The loop has to come before the guard below, since
        // groups() locks the same mutex.
        for (const auto& group : groups()) items.push_back(group);
        std::lock_guard<std::mutex> g(mMutex);
        return std::make_shared<ObjectCursorResult>(items, mCursor);
    }
    std::shared_ptr<ObjectPageResult> fetchPublicGroupsWithPage(int page, int size, QVError& e) override {
        // The page is null with every code, so setGroups() has no effect on this operation.
        return answer("fetchPublicGroupsWithPage", {num(page), num(size)}, e), nullptr;
    }
    GroupPtr createGroup(const std::string& subject, const std::string& description, const std::string& message,
                         const QVMucSetting& setting, const Names& members, QVError& e) override {
        // The caller supplies no id, so each creation returns the one object filed under
        // "created". The settings are logged between the message and the members and are not
        // applied to that object.
        return groupCall("createGroup",
                         {subject, description, message, num(setting.style()), num(setting.maxUsers()),
                          setting.inviteNeedConfirm() ? "confirm" : "open", setting.extension(), joined(members)},
                         "created", e);
    }
    GroupPtr joinPublicGroup(const std::string& id, QVError& e) override { return groupCall("joinPublicGroup", {id}, id, e); }
    GroupPtr applyJoinPublicGroup(const std::string& id, const std::string& nickname, const std::string& message,
                                  QVError& e) override {
        return groupCall("applyJoinPublicGroup", {id, nickname, message}, id, e);
    }
    // Neither this nor destroyGroup() touches mObjects, so groupWithId() still returns the same
    // object afterwards.
    void leaveGroup(const std::string& id, QVError& e) override { answer("leaveGroup", {id}, e); }
    void destroyGroup(const std::string& id, QVError& e) override { answer("destroyGroup", {id}, e); }
    GroupPtr addGroupMembers(const std::string& id, const Names& members, const std::string& message,
                             QVError& e) override {
        // The members are logged and not added to the group object. For id g1, members a and b and
        // message hi the line is "addGroupMembers:g1|[a,b]|hi".
        return groupCall("addGroupMembers", {id, joined(members), message}, id, e);
    }
    GroupPtr removeGroupMembers(const std::string& id, const Names& members, QVError& e) override {
        return groupCall("removeGroupMembers", {id, joined(members)}, id, e);
    }
    GroupPtr blockGroupMembers(const std::string& id, const Names& members, QVError& e,
                               const std::string& reason) override {
        return groupCall("blockGroupMembers", {id, joined(members), reason}, id, e);
    }
    GroupPtr unblockGroupMembers(const std::string& id, const Names& members, QVError& e) override {
        return groupCall("unblockGroupMembers", {id, joined(members)}, id, e);
    }
    GroupPtr changeGroupSubject(const std::string& id, const std::string& text, QVError& e) override {
        // The new text is visible in the log only; the group object keeps the subject it had.
        return groupCall("changeGroupSubject", {id, text}, id, e);
    }
    GroupPtr changeGroupDescription(const std::string& id, const std::string& text, QVError& e) override {
        return groupCall("changeGroupDescription", {id, text}, id, e);
    }
    GroupPtr changeGroupExtension(const std::string& id, const std::string& text, QVError& e) override {
        return groupCall("changeGroupExtension", {id, text}, id, e);
    }
    GroupPtr fetchGroupSpecification(const std::string& id, QVError& e, bool members) override {
        // The flag is logged as a word, so the lookup that findJoinedGroup() makes for g1 reads
        // "fetchGroupSpecification:g1|nomembers".
        return groupCall("fetchGroupSpecification", {id, members ? "members" : "nomembers"}, id, e);
    }
    std::shared_ptr<NameCursorResult> fetchGroupMembers(const std::string& id, const std::string& cursor, int size,
                                                        QVError& e) override {
        answer("fetchGroupMembers", {id, cursor, num(size)}, e);
        // The guard comes after answer(), which locks the mutex itself; the other way round the
        // thread would wait for itself.
        std::lock_guard<std::mutex> g(mMutex);
        return std::make_shared<NameCursorResult>(mNames, mCursor);
    }
    Names fetchGroupBans(const std::string& id, int page, int size, QVError& e) override {
        answer("fetchGroupBans", {id, num(page), num(size)}, e);
        std::lock_guard<std::mutex> g(mMutex);
        return mNames;
    }
    GroupPtr searchPublicGroup(const std::string& id, QVError& e) override {
        return groupCall("searchPublicGroup", {id}, id, e);
    }
    GroupPtr blockGroupMessage(const std::string& id, QVError& e) override {
        return groupCall("blockGroupMessage", {id}, id, e);
    }
    GroupPtr unblockGroupMessage(const std::string& id, QVError& e) override {
        return groupCall("unblockGroupMessage", {id}, id, e);
    }
    GroupPtr acceptJoinGroupApplication(const std::string& id, const std::string& applicant, QVError& e) override {
        return groupCall("acceptJoinGroupApplication", {id, applicant}, id, e);
    }
    GroupPtr declineJoinGroupApplication(const std::string& id, const std::string& applicant,
                                         const std::string& reason, QVError& e) override {
        return groupCall("declineJoinGroupApplication", {id, applicant, reason}, id, e);
    }
    GroupPtr acceptInvitationFromGroup(const std::string& id, const std::string& inviter, QVError& e) override {
        return groupCall("acceptInvitationFromGroup", {id, inviter}, id, e);
    }
    void declineInvitationFromGroup(const std::string& id, const std::string& inviter, const std::string& reason,
                                    QVError& e) override {
        answer("declineInvitationFromGroup", {id, inviter, reason}, e);
    }
    GroupPtr transferGroupOwner(const std::string& id, const std::string& owner, QVError& e) override {
        return groupCall("transferGroupOwner", {id, owner}, id, e);
    }
    GroupPtr addGroupAdmin(const std::string& id, const std::string& admin, QVError& e) override {
        return groupCall("addGroupAdmin", {id, admin}, id, e);
    }
    GroupPtr removeGroupAdmin(const std::string& id, const std::string& admin, QVError& e) override {
        return groupCall("removeGroupAdmin", {id, admin}, id, e);
    }
    GroupPtr muteGroupMembers(const std::string& id, const Names& members, int64_t ms, QVError& e) override {
        return groupCall("muteGroupMembers", {id, joined(members), std::to_string(ms)}, id, e);
    }
    GroupPtr unmuteGroupMembers(const std::string& id, const Names& members, QVError& e) override {
        return groupCall("unmuteGroupMembers", {id, joined(members)}, id, e);
    }
    std::vector<Mute> fetchGroupMutes(const std::string& id, int page, int size, QVError& e) override {
        answer("fetchGroupMutes", {id, num(page), num(size)}, e);
        std::vector<Mute> mutes;
        std::lock_guard<std::mutex> g(mMutex);
        // Expiry values are made up and rise by one per name, so three names get 1000, 1001 and
        // 1002 and a test can tell the entries apart.
        int64_t expiry = 1000;
        for (const auto& name : mNames) mutes.emplace_back(name, expiry++);
        return mutes;
    }
    SharedFilePtr uploadGroupSharedFile(const std::string& id, const std::string& path,
                                        std::shared_ptr<QVCallback> callback, QVError& e) override {
        answer("uploadGroupSharedFile", {id, path}, e);
        // Progress is reported with an error code too, and before the method returns. The log
        // entry is already there when the first value arrives.
        report(callback);
        // A new object for every upload, with "file-of-g1" as its first argument for group g1. It
        // is not added to mFiles, so fetchGroupSharedFiles() does not list it.
        return std::make_shared<QVMucSharedFile>("file-of-" + id, path, "owner", 5, 6);
    }
    std::vector<SharedFilePtr> fetchGroupSharedFiles(const std::string& id, int page, int size, QVError& e) override {
        answer("fetchGroupSharedFiles", {id, num(page), num(size)}, e);
        std::lock_guard<std::mutex> g(mMutex);
        return mFiles;
    }
    GroupPtr downloadGroupSharedFile(const std::string& id, const std::string& path, const std::string& fileId,
                                     std::shared_ptr<QVCallback> callback, QVError& e) override {
        // Nothing is written to the path; it only appears in the log.
        GroupPtr group = groupCall("downloadGroupSharedFile", {id, path, fileId}, id, e);
        report(callback);
        return group;
    }
    GroupPtr deleteGroupSharedFile(const std::string& id, const std::string& fileId, QVError& e) override {
        return groupCall("deleteGroupSharedFile", {id, fileId}, id, e);
    }
    std::string fetchGroupAnnouncement(const std::string& id, QVError& e) override {
        answer("fetchGroupAnnouncement", {id}, e);
        std::lock_guard<std::mutex> g(mMutex);
        return mText;
    }
    GroupPtr updateGroupAnnouncement(const std::string& id, const std::string& text, QVError& e) override {
        return groupCall("updateGroupAnnouncement", {id, text}, id, e);
    }
    // The group is neither stored nor logged, so allMyGroups() does not show it. A derived class
    // can override this to see what findJoinedGroup() files.
    void insertMyGroup(GroupPtr) override {}
    // At once, through this stub's own details fetch and filing.
    void findJoinedGroup(const std::string& groupId, std::function<void(GroupPtr)> done) override {
        // The lookup is logged and programmed under "fetchGroupSpecification", not under this
        // method's name. With the default code unchanged, done receives null.
        QVError error;
        GroupPtr group = fetchGroupSpecification(groupId, error, false);
        // The pointer alone proves nothing, because groupCall() returns an object with an error as
        // well; hence the separate check of the code. Member type -1 also counts as not joined,
        // and a test sets the type on the object from groupWithId().
        const bool member = group && error.mErrorCode == 0 && group->groupMemberType() != -1;
        if (member) insertMyGroup(group);
        // Runs on the caller's thread before this method returns and without the mutex, so it may
        // call the stub again.
        if (done) done(member ? group : nullptr);
    }
    void clearListeners() override {}

protected:
    // Records the call and writes the programmed answer into `error`.
    void answer(const std::string& operation, const std::vector<std::string>& arguments, QVError& error) {
        std::pair<int, std::string> code;
        {
            // Logging and choosing the code share one locked step, so with several threads the log
            // order is also the order in which the codes were picked.
            std::lock_guard<std::mutex> g(mMutex);
            std::string line = operation + ":";
            // An operation without arguments leaves a line that ends in the colon, such as
            // "allMyGroups:", and calls(operation) finds it by that colon.
            for (size_t i = 0; i < arguments.size(); ++i) line += (i ? "|" : "") + arguments[i];
            mCalls.push_back(line);
            auto it = mCodes.find(operation);
            code = it != mCodes.end() ? it->second : mDefault;
        }
        // Code 0 leaves the error object as it came in, so callers pass a fresh one to be able to
        // read success from it.
        if (code.first != 0) error.setErrorCode(code.first, code.second);
    }

private:
    static std::string num(int64_t value) { return std::to_string(value); }
    // The caller holds mMutex. For a new id the map first creates a null entry, and the reference
    // lets the next line fill it in place.
    GroupPtr groupLocked(const std::string& id) {
        auto& group = mObjects[id];
        if (!group) group = std::make_shared<QVGroup>(id);
        return group;
    }
    // The group operations return the group of the id also with an error.
    GroupPtr groupCall(const std::string& operation, const std::vector<std::string>& arguments, const std::string& id,
                       QVError& e) {
        answer(operation, arguments, e);
        return groupWithId(id);
    }
    // The list is a copy, but its pointers lead to the same group objects the test set.
    GroupList groups() const {
        std::lock_guard<std::mutex> g(mMutex);
        return mGroups;
    }
    void report(const std::shared_ptr<QVCallback>& callback) {
        std::vector<int> values;
        {
            std::lock_guard<std::mutex> g(mMutex);
            // Stored before the null check, so a transfer without a completion object also
            // replaces the previous one.
            mLastCallback = callback;
            values = mProgress;
        }
        if (!callback) return;
        // Works on the copy with the mutex released: an onProgress that calls lastCallback() or
        // calls() would otherwise block on the mutex its own thread holds.
        for (int value : values) callback->onProgress(value);
    }

    mutable std::mutex mMutex;
    std::pair<int, std::string> mDefault{QVError::GENERAL_ERROR, "no group manager in this test"};
    std::map<std::string, std::pair<int, std::string>> mCodes;
    // Entries are not removed while the stub lives, so a pointer taken early remains the object
    // for its id.
    std::map<std::string, GroupPtr> mObjects;
    std::vector<std::string> mCalls;
    // Separate from mObjects: a group listed here is the one groupWithId() returns only if the
    // test took it from there.
    GroupList mGroups;
    Names mNames;
    std::vector<SharedFilePtr> mFiles;
    std::string mText;
    std::string mCursor;
    std::vector<int> mProgress;
    std::shared_ptr<QVCallback> mLastCallback;
};

}  // namespace quorvel::test
