// The group and chat-room store: one row per group the user belongs to and per chat room the
// user has joined. Loading applies each row to the live object of its id.

#include <mutex>

#include "src/database/qvdatabase.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/database/qvtransaction.h"
#include "src/muc/qvgroupconstants.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

// Column lists in table order. The lists and statements below are never destroyed: a store task
// may still run while the process exits.
const std::vector<const char*>& groupColumns() {
    // The id must stay first, because updateGroupSql starts at index 1 to leave it out of the SET
    // list. writeGroup binds its values by position, so a column added, dropped or moved here
    // needs the same change there.
    static const std::vector<const char*>& columns = *new const std::vector<const char*>{
        COLUMN_GROUP_ID,         COLUMN_GROUP_SUBJECT,    COLUMN_GROUP_DESCRIPTION,        COLUMN_GROUP_STYLE,
        COLUMN_GROUP_MAXUSERSCOUNT, COLUMN_GROUP_INVITENEEDCONFIRM, COLUMN_GROUP_CUSTOM,  COLUMN_GROUP_OWNER,
        COLUMN_GROUP_ADMINLIST,  COLUMN_GROUP_MEMBERTYPE, COLUMN_GROUP_MEMBERLIST,         COLUMN_GROUP_BANNEDLIST,
        COLUMN_GROUP_ISBLOCKED,  COLUMN_GROUP_MEMBERSCOUNT};
    return columns;
}

// SQLite accepts a single-quoted string where it expects a table name. The name goes in unescaped,
// so pass only fixed names such as the table constants.
std::string quoted(const char* table) { return std::string("'") + table + "'"; }

// The text is built once, on the first call, and the initialisation of a local static is
// thread-safe. Names and marks grow in the same loop, so there is one placeholder per column:
// columns a, b, c give "a, b, c" and "?, ?, ?". OR REPLACE drops a row that conflicts on a unique
// key and writes the new one whole.
const std::string& insertGroupSql() {
    static const std::string& sql = *new const std::string([] {
        std::string names;
        std::string marks;
        for (const char* c : groupColumns()) {
            names += (names.empty() ? "" : ", ") + std::string(c);
            marks += marks.empty() ? "?" : ", ?";
        }
        return "INSERT OR REPLACE INTO " + quoted(GROUP_TABLE_NAME) + " (" + names + ") VALUES (" + marks + ");";
    }());
    return sql;
}

// The id is the key and not a value to set, so its placeholder comes last, after the 13 of the SET
// list. With columns id, a, b the text reads "SET a=?, b=? WHERE id=?", and the values must be
// bound as a, b, id.
const std::string& updateGroupSql() {
    static const std::string& sql = *new const std::string([] {
        std::string sets;
        for (size_t i = 1; i < groupColumns().size(); ++i) {
            sets += (sets.empty() ? "" : ", ") + std::string(groupColumns()[i]) + "=?";
        }
        return "UPDATE " + quoted(GROUP_TABLE_NAME) + " SET " + sets + " WHERE " + COLUMN_GROUP_ID + "=?";
    }());
    return sql;
}

// Unlike the group insert, OR IGNORE leaves a conflicting row as it was, so storing a known room
// again does not refresh it. The six placeholders are filled in this column order by
// insertChatroom.
const std::string& insertChatroomSql() {
    static const std::string& sql = *new const std::string(
        std::string("INSERT OR IGNORE INTO ") + quoted(CHATROOM_TABLE_NAME) + " (" + COLUMN_CHATROOM_ID + ", " +
        COLUMN_CHATROOM_OWNER + ", " + COLUMN_CHATROOM_ADMINLIST + ", " + COLUMN_CHATROOM_MEMBERTYPE + ", " +
        COLUMN_CHATROOM_SUBJECT + ", " + COLUMN_CHATROOM_DESCRIPTION + ") VALUES (?, ?, ?, ?, ?, ?);");
    return sql;
}

// The separator goes between names only: "a" and "b" give "a", separator, "b", and an empty list
// gives the empty text. A name must not contain the separator, since saveStringToGroupMemberList
// splits the text at it.
std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += GROUP_MEMBER_SEPARATOR;
        out += name;
    }
    return out;
}

// The live object of `id` in `map`, or a new one registered there.
template <class T>
std::shared_ptr<T> liveObject(QVMap<std::string, std::weak_ptr<T>>& map, const std::string& id) {
    // Held across both the lookup and the insertion, so that two threads asking for the same id
    // cannot each register an object of their own.
    std::lock_guard<std::recursive_mutex> g(map.mutex());
    auto& entries = map.unsafe();
    auto it = entries.find(id);
    if (it != entries.end()) {
        // The map holds weak pointers, so an entry can outlive its object; lock() then gives null
        // and the entry counts as absent.
        if (auto live = it->second.lock()) return live;
        // The expired entry has to go first: emplace below does not overwrite an existing key, and
        // the new object would stay unregistered.
        entries.erase(it);
    }
    auto object = std::make_shared<T>(id);
    // Only a weak reference is kept here. The caller owns the object, and once its last owner lets
    // go the next lookup of the id builds a new one.
    entries.emplace(id, object);
    return object;
}

}  // namespace

// The three conversions to text differ only in how they reach the names; joinNames alone sets the
// stored form that saveStringToGroupMemberList reads back.
std::string QVDatabase::groupMemberSetToSaveString(const QVSet<std::string>& names) { return joinNames(names.items()); }

std::string QVDatabase::groupMemberListToSaveString(const QVVector<std::string>& names) {
    return joinNames(names.snapshot());
}

std::string QVDatabase::groupMemberListToSaveString(const std::vector<std::string>& names) { return joinNames(names); }

std::vector<std::string> QVDatabase::saveStringToGroupMemberList(const char* text) {
    std::vector<std::string> out;
    // Null and empty text both mean no names, so an empty list that was stored as empty text loads
    // as an empty list again.
    if (!text || !*text) return out;
    QVStringUtil::split(text, GROUP_MEMBER_SEPARATOR, out);
    return out;
}

// Shared by insertGroup and updateGroup; `insert` picks the statement and the place of the id
// among the values. Locks are taken in the order database, then group state, as in groupFromStmt,
// so code that holds a group's state mutex must not call into the store.
bool QVDatabase::writeGroup(const std::shared_ptr<QVGroup>& group, bool insert) {
    // insertGroups and replaceAllGroups already hold this mutex when they arrive here, so it has
    // to be one that its own thread can lock again.
    Lock g(mMutex);
    if (!mConnection || !group) return false;
    QVMucPrivate* state = group->mucPrivate();
    std::vector<QVAttributeValue> values;
    {
        // One snapshot of the group, so that the row never mixes two states.
        std::lock_guard<std::recursive_mutex> stateLock(state->mutex());
        const auto setting = state->setting();
        // A group may have no setting object yet; the row then gets style 0, the default user
        // limit, no confirmation and an empty extension.
        const int style = setting ? static_cast<int>(setting->style()) : 0;
        const int maxUsers = setting ? setting->maxUsers() : kMucDefaultMaxUsers;
        const bool confirm = setting ? setting->inviteNeedConfirm() : false;
        const std::string extension = setting ? setting->extension() : std::string();
        // The id is bound first for the INSERT and last for the UPDATE, where it fills the WHERE
        // clause. The values between them follow groupColumns() from its second entry on, in both
        // cases.
        if (insert) values.emplace_back(state->id());
        values.emplace_back(state->subject());
        values.emplace_back(state->description());
        values.emplace_back(style);
        values.emplace_back(maxUsers);
        values.emplace_back(confirm ? 1 : 0);
        values.emplace_back(extension);
        values.emplace_back(state->owner());
        values.emplace_back(joinNames(state->admins()));
        values.emplace_back(static_cast<int>(state->memberType()));
        values.emplace_back(joinNames(state->members()));
        values.emplace_back(joinNames(state->bans()));
        values.emplace_back(state->isMessageBlocked() ? 1 : 0);
        values.emplace_back(static_cast<int>(state->membersCount()));
        if (!insert) values.emplace_back(state->id());
    }
    // The values are complete by now, so the write runs without the group's state mutex and other
    // threads can use the group meanwhile. An UPDATE that matches no row also ends as done:
    // updateGroup does not tell whether the group was stored.
    return mConnection->StepSql(insert ? insertGroupSql() : updateGroupSql(), values) == SQL_DONE;
}

bool QVDatabase::insertGroup(std::shared_ptr<QVGroup> group) { return writeGroup(group, true); }

bool QVDatabase::updateGroup(std::shared_ptr<QVGroup> group) { return writeGroup(group, false); }

bool QVDatabase::insertGroups(const QVVector<std::shared_ptr<QVGroup>>& groups) {
    Lock g(mMutex);
    if (!mConnection) return false;
    Transaction transaction(*mConnection, "insertGroups");
    bool ok = true;
    for (const auto& group : groups.snapshot()) {
        // A null group counts as a failure too, since writeGroup refuses it.
        if (!insertGroup(group)) {
            ok = false;
            break;
        }
    }
    // The commit is also made after a failed insert, which keeps the rows written before it: if
    // the third of five groups fails, the first two are stored and the result is false.
    // replaceAllGroups is the all-or-nothing variant.
    if (!transaction.commit()) ok = false;
    return ok;
}

bool QVDatabase::replaceAllGroups(const QVVector<std::shared_ptr<QVGroup>>& groups) {
    Lock g(mMutex);
    if (!mConnection) return true;
    Transaction transaction(*mConnection, "replaceAllGroups");
    // Without an open transaction the deletion below would take effect at once, and a later
    // failure could not bring the old rows back.
    if (!transaction.begun()) return false;
    // From here on, leaving without the commit undoes the deletion as well. An empty list of
    // groups is valid and leaves the table empty.
    if (!clearAllGroups()) return false;
    for (const auto& group : groups.snapshot()) {
        if (!insertGroup(group)) {
            // The stored groups stay as they were: the transaction rolls back.
            QVLog::getInstance()->getErrorLogStream()
                << "replaceAllGroups: writing group " << (group ? group->groupId() : std::string()) << " failed";
            return false;
        }
    }
    return transaction.commit();
}

// The group row goes first and the conversation row only if that statement succeeded. Deleting an
// id that has no row also succeeds, so a leftover conversation row can still be removed. The two
// deletions share no transaction here: false may mean that the group row is gone and the
// conversation row is not.
bool QVDatabase::removeGroup(const std::string& groupId, bool removeConversation) {
    QVLog::getInstance()->getLogStream() << "QVDatabase::removeGroup: " << groupId
                                         << " removeConversation: " << (removeConversation ? 1 : 0);
    Lock g(mMutex);
    if (!mConnection || groupId.empty()) return false;
    const bool deleted = mConnection->StepSql("DELETE FROM " + quoted(GROUP_TABLE_NAME) + " WHERE " + COLUMN_GROUP_ID +
                                                  " = ?",
                                              {groupId}) == SQL_DONE;
    if (!removeConversation || !deleted) return deleted;
    // Conversation ids are matched without regard to ASCII case, as elsewhere in the conversation
    // store. Only the conversation row is deleted; message rows are not touched.
    return mConnection->StepSql(std::string("DELETE FROM ") + CONVERSATION_TABLE_NAME + " WHERE " +
                                    COLUMN_CONVERSATION_ID + " = ? COLLATE NOCASE",
                                {groupId}) == SQL_DONE;
}

// replaceAllGroups calls this inside its transaction, so the deletion must stay a plain statement
// that can be rolled back with the rest. Group objects in memory are not changed.
bool QVDatabase::clearAllGroups() {
    Lock g(mMutex);
    if (!mConnection) return false;
    return mConnection->StepSql("DELETE FROM " + quoted(GROUP_TABLE_NAME)) == SQL_DONE;
}

// Applies the current row to the group of its id, so holders of a live group see the stored values
// without fetching it again. Columns are looked up by name, which makes their order in the SELECT
// irrelevant. A row with an empty id gives null and creates nothing.
std::shared_ptr<QVGroup> QVDatabase::groupFromStmt(Statement& statement, GroupIdentityMap& groups) {
    const std::string id = statement.GetColumn(COLUMN_GROUP_ID).GetString();
    if (id.empty()) return nullptr;
    std::shared_ptr<QVGroup> group = liveObject(groups, id);
    QVMucPrivate* state = group->mucPrivate();
    // Held until the whole row is applied, so that writeGroup or another user of this mutex never
    // sees half of it.
    std::lock_guard<std::recursive_mutex> stateLock(state->mutex());
    state->setSubject(statement.GetColumn(COLUMN_GROUP_SUBJECT).GetString());
    state->setDescription(statement.GetColumn(COLUMN_GROUP_DESCRIPTION).GetString());
    state->setOwner(statement.GetColumn(COLUMN_GROUP_OWNER).GetString());
    // The count has a column of its own and is not derived from the member list; importGroup, for
    // one, stores a count without the names.
    state->setMembersCount(statement.GetColumn(COLUMN_GROUP_MEMBERSCOUNT).GetInt());
    state->setSetting(std::make_shared<QVMucSetting>(
        static_cast<QVMucSetting::QVMucStyle>(statement.GetColumn(COLUMN_GROUP_STYLE).GetInt()),
        statement.GetColumn(COLUMN_GROUP_MAXUSERSCOUNT).GetInt(),
        statement.GetColumn(COLUMN_GROUP_INVITENEEDCONFIRM).GetInt() != 0,
        statement.GetColumn(COLUMN_GROUP_CUSTOM).GetString()));
    state->setMessageBlocked(statement.GetColumn(COLUMN_GROUP_ISBLOCKED).GetInt() != 0);
    state->setBans(saveStringToGroupMemberList(statement.GetColumn(COLUMN_GROUP_BANNEDLIST).GetText()));
    state->setMembers(saveStringToGroupMemberList(statement.GetColumn(COLUMN_GROUP_MEMBERLIST).GetText()));
    state->setAdmins(saveStringToGroupMemberList(statement.GetColumn(COLUMN_GROUP_ADMINLIST).GetText()));
    state->setMemberType(statement.GetColumn(COLUMN_GROUP_MEMBERTYPE).GetInt());
    return group;
}

// The returned list owns the groups, while `groups` refers to them weakly: a group that was not
// live before lasts only as long as someone keeps it from this list.
QVDatabase::GroupList QVDatabase::loadAllGroupsFromDB(GroupIdentityMap& groups) {
    Lock g(mMutex);
    GroupList out;
    if (!mConnection) return out;
    auto statement = mConnection->MakeStmt("SELECT * FROM " + quoted(GROUP_TABLE_NAME));
    if (!statement) return out;
    while (statement->Step() == SQL_ROW) {
        // Rows without an id come back as null and are left out.
        if (auto group = groupFromStmt(*statement, groups)) out.push_back(std::move(group));
    }
    return out;
}

bool QVDatabase::insertChatroom(std::shared_ptr<QVChatroom> room) {
    Lock g(mMutex);
    if (!mConnection || !room) return false;
    QVMucPrivate* state = room->mucPrivate();
    std::vector<QVAttributeValue> values;
    {
        std::lock_guard<std::recursive_mutex> stateLock(state->mutex());
        // The order must match the column list of insertChatroomSql: id, owner, admins, member
        // type, subject, description. The state mutex is recursive, so the call on the room may
        // lock it again.
        values = {state->id(),
                  state->owner(),
                  joinNames(room->chatroomAdmins()),
                  static_cast<int>(state->memberType()),
                  state->subject(),
                  state->description()};
    }
    return mConnection->StepSql(insertChatroomSql(), values) == SQL_DONE;
}

bool QVDatabase::insertChatrooms(const QVVector<std::shared_ptr<QVChatroom>>& rooms) {
    Lock g(mMutex);
    if (!mConnection) return false;
    const auto list = rooms.snapshot();
    // An empty list succeeds without opening a transaction. The test and the loop use the same
    // snapshot, so a change to `rooms` meanwhile affects neither.
    if (list.empty()) return true;
    Transaction transaction(*mConnection, "insertChatrooms");
    bool ok = true;
    for (const auto& room : list) {
        if (!insertChatroom(room)) {
            ok = false;
            break;
        }
    }
    // As in insertGroups, the rooms written before a failed one are committed and the result is
    // false.
    if (!transaction.commit()) ok = false;
    return ok;
}

// True means that the statement ran, not that the room was stored: an unknown id also gives true.
bool QVDatabase::removeChatroom(const std::string& roomId) {
    Lock g(mMutex);
    if (!mConnection || roomId.empty()) return false;
    return mConnection->StepSql("DELETE FROM " + quoted(CHATROOM_TABLE_NAME) + " WHERE " + COLUMN_CHATROOM_ID + " = ?",
                                {roomId}) == SQL_DONE;
}

bool QVDatabase::clearAllChatrooms() {
    Lock g(mMutex);
    if (!mConnection) return false;
    return mConnection->StepSql("DELETE FROM " + quoted(CHATROOM_TABLE_NAME)) == SQL_DONE;
}

// The counterpart of groupFromStmt for rooms: the live room is updated in place under its state
// mutex, and a row with an empty id gives null. The chat-room row carries no settings, member list
// or bans, so those parts of a live room stay untouched.
std::shared_ptr<QVChatroom> QVDatabase::chatroomFromStmt(Statement& statement, ChatroomIdentityMap& rooms) {
    const std::string id = statement.GetColumn(COLUMN_CHATROOM_ID).GetString();
    if (id.empty()) return nullptr;
    std::shared_ptr<QVChatroom> room = liveObject(rooms, id);
    QVMucPrivate* state = room->mucPrivate();
    std::lock_guard<std::recursive_mutex> stateLock(state->mutex());
    state->setSubject(statement.GetColumn(COLUMN_CHATROOM_SUBJECT).GetString());
    state->setDescription(statement.GetColumn(COLUMN_CHATROOM_DESCRIPTION).GetString());
    state->setOwner(statement.GetColumn(COLUMN_CHATROOM_OWNER).GetString());
    state->setAdmins(saveStringToGroupMemberList(statement.GetColumn(COLUMN_CHATROOM_ADMINLIST).GetText()));
    state->setMemberType(statement.GetColumn(COLUMN_CHATROOM_MEMBERTYPE).GetInt());
    return room;
}

// As with groups, the caller must keep the returned rooms alive, because `rooms` holds weak
// references only.
QVDatabase::ChatroomList QVDatabase::loadAllChatroomsFromDB(ChatroomIdentityMap& rooms) {
    Lock g(mMutex);
    ChatroomList out;
    if (!mConnection) return out;
    auto statement = mConnection->MakeStmt("SELECT * FROM " + quoted(CHATROOM_TABLE_NAME));
    if (!statement) return out;
    while (statement->Step() == SQL_ROW) {
        if (auto room = chatroomFromStmt(*statement, rooms)) out.push_back(std::move(room));
    }
    return out;
}

// Builds a group in memory only: no row is written and no identity map is told of it. The state is
// filled without its mutex because no other thread can know the new object yet. The members count
// is not set here, only the member names.
std::shared_ptr<QVGroup> QVDatabase::createGroup(const std::string& groupId, const std::string& subject,
                                                 const std::string& description, QVMucSetting::QVMucStyle style,
                                                 int maxUsers, bool inviteNeedConfirm, const std::string& extension,
                                                 const std::string& owner, const std::vector<std::string>& admins,
                                                 int memberType, const std::vector<std::string>& members,
                                                 const std::vector<std::string>& bans, bool messageBlocked) {
    auto group = std::make_shared<QVGroup>(groupId);
    QVMucPrivate* state = group->mucPrivate();
    state->setSubject(subject);
    state->setDescription(description);
    state->setSetting(std::make_shared<QVMucSetting>(style, maxUsers, inviteNeedConfirm, extension));
    state->setOwner(owner);
    state->setAdmins(admins);
    state->setMemberType(memberType);
    state->setMembers(members);
    state->setBans(bans);
    state->setMessageBlocked(messageBlocked);
    return group;
}

// Like createGroup, this neither stores nor registers the object, and needs no lock while it is
// still private to this call.
std::shared_ptr<QVChatroom> QVDatabase::createChatroom(const std::string& roomId, const std::string& subject,
                                                       const std::string& description, const std::string& owner,
                                                       const std::vector<std::string>& admins, int memberType) {
    auto room = std::make_shared<QVChatroom>(roomId);
    QVMucPrivate* state = room->mucPrivate();
    state->setOwner(owner);
    state->setSubject(subject);
    state->setDescription(description);
    state->setMemberType(memberType);
    state->setAdmins(admins);
    return room;
}

bool QVDatabase::importGroup(const std::string& groupId, QVMucSetting::QVMucStyle style, const std::string& owner,
                             const std::string& subject, const std::string& description,
                             const std::vector<std::string>& members, bool messageBlocked, int maxUsers) {
    if (groupId.empty()) return false;
    auto group = std::make_shared<QVGroup>(groupId);
    QVMucPrivate* state = group->mucPrivate();
    state->setSubject(subject);
    state->setDescription(description);
    state->setOwner(owner);
    // Only the number of members is taken over: three names give a count of 3, and the names
    // themselves are not put into the group.
    state->setMembersCount(static_cast<int32_t>(members.size()));
    // Imported groups are set to need confirmation of invitations and carry an empty extension;
    // the caller has no say in either.
    state->setSetting(std::make_shared<QVMucSetting>(style, maxUsers, true, std::string()));
    state->setMessageBlocked(messageBlocked);
    // The insert replaces a conflicting row whole, so admins, bans and member names stored earlier
    // for this id give way to those of the new object.
    return insertGroup(group);
}

// The last two parameters are unnamed and unused; the row takes the admins and member type that a
// new room starts with.
bool QVDatabase::importChatroom(const std::string& roomId, const std::string& owner, const std::string& subject,
                                const std::string& description, const std::vector<std::string>&, int) {
    if (roomId.empty()) return false;
    auto room = std::make_shared<QVChatroom>(roomId);
    QVMucPrivate* state = room->mucPrivate();
    state->setOwner(owner);
    state->setSubject(subject);
    state->setDescription(description);
    // A room already stored keeps its old row, and the import still reports true, because an
    // ignored insert also ends as done.
    return insertChatroom(room);
}

}  // namespace quorvel
