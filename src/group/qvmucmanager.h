#pragma once
// The REST client of groups and chat rooms.
//
// One instance per kind: the group manager owns one with the chat-room flag false, the chat-room
// manager one with the flag true; the kind picks "/chatgroups/" or "/chatrooms/" and a few error
// codes. Every operation runs on the caller's thread and blocks it for the exchange: at most two
// attempts (a 401 refreshes the token and repeats once, -5 moves to the next REST host, -6
// repeats), each answer mapped to an error code that lands in the caller's QVError. A successful
// answer brings the model (qvmuc.h) in step with the server. The client keeps no state between
// calls.
//
// Every request carries the bearer token, so it goes only over https, or over plain http to a
// configured private REST server or a loopback host; without such a host nothing is sent (304).
//
// Ids, user names, file ids and cursors go into URLs percent-encoded, one path segment or query
// value each; a value holding a control character is refused with 205 before any request.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "src/core/qvsessiontoken.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
#include "src/runtime/qvattributevalue.h"
#include "src/runtime/qvcallback.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvstlbase.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel {

class QVConfigManager;

class QVMucManager {
public:
    enum MucAttributeType : int32_t { MUC_ATTRIBUTE_SUBJECT = 0, MUC_ATTRIBUTE_DESCRIPTION = 1, MUC_ATTRIBUTE_EXTENSION = 2 };
    enum MucListOperationType : int32_t {
        MUC_LIST_ADD = 0,
        MUC_LIST_REMOVE = 1,
        MUC_LIST_MUTE = 2,
        MUC_LIST_UNMUTE = 3,
        MUC_LIST_BLOCK = 4,
        MUC_LIST_UNBLOCK = 5,
    };
    enum MucRoleOperationType : int32_t { MUC_ROLE_TRANSFER_OWNER = 0, MUC_ROLE_ADD_ADMIN = 1, MUC_ROLE_REMOVE_ADMIN = 2 };
    enum MucFetchMucType : int32_t { MUC_FETCH_PAGE = 0, MUC_FETCH_CURSOR = 1 };

    using Thread = QVTaskQueue::QVTaskQueueThread;

    // What a list reader saw of an answer's "data" array besides the objects it made.
    struct ListReading {
        size_t elements = 0;    // elements read (at most kMucMaxItemsPerAnswer)
        size_t unreadable = 0;  // elements that made no object
        bool capped = false;    // the answer held more elements than were read
    };

    QVMucManager(std::shared_ptr<QVConfigManager> configManager, bool isChatroom, QVMucCreator* creator);
    virtual ~QVMucManager();
    QVMucManager(const QVMucManager&) = delete;
    QVMucManager& operator=(const QVMucManager&) = delete;

    bool isChatroom() const { return mIsChatroom; }
    // The owner's session gate: an answer that arrives after the session it was asked in ended is
    // not parsed (nothing of the model changes) and the request ends with 205. Set once, before use.
    void setSessionGate(const QVSessionGate* gate) { mGate = gate; }

    // --- conventions ---
    // `path` + "&resource=" + the device resource (encoded) when there is one.
    std::string getUrlAppendMultiResource(const std::string& path) const;
    int processGeneralRESTResponseError(long status, const std::string& body, bool& retry, std::string& newBaseUrl,
                                        std::string& description);
    int processMucsListRESTResponseError(long status, const std::string& body, bool& retry, std::string& newBaseUrl,
                                         std::string& description);
    void checkRetry(bool retry, int code, std::string& url, const std::string& newBaseUrl, const std::string& path,
                    std::string& description, int& attempts);

    // --- one group or chat room ---
    void fetchMucSpecification(QVMucPrivate* muc, QVError& error);
    void fetchMucMembersWithCursor(QVMucPrivate* muc, std::string& cursor, int pageSize, std::vector<std::string>& members,
                                   QVError& error);
    void fetchMucBans(QVMucPrivate* muc, int pageNum, int pageSize, std::vector<std::string>& bans, QVError& error);
    void fetchMucMutes(QVMucPrivate* muc, int pageNum, int pageSize, std::vector<QVMucMute>& mutes, QVError& error);
    void changeMucAttribute(QVMucPrivate* muc, MucAttributeType type, const std::string& value, QVError& error);
    void mucProcessOccupants(QVMucPrivate* muc, const std::vector<std::string>& names, MucListOperationType operation,
                             QVError& error, const std::string& welcome = std::string());
    void muteOccupants(QVMucPrivate* muc, const std::vector<std::string>& names, int64_t durationMs, QVError& error);
    void mucRoleOperation(QVMucPrivate* muc, MucRoleOperationType operation, const std::string& name, QVError& error);
    void mucCreate(const std::string& subject, const std::string& description, const QVMucSetting& setting,
                   const std::vector<std::string>& members, const std::string& welcome, std::string& newId,
                   QVError& error);
    void mucDestroy(QVMucPrivate* muc, QVError& error);
    void fetchMucAnnouncement(QVMucPrivate* muc, std::string& announcement, QVError& error);
    void updateMucAnnouncement(QVMucPrivate* muc, const std::string& announcement, QVError& error);

    // --- role status, blocking, invitations, applications, quit, apply ---
    void mucFetchRoleStatus(QVMucPrivate* muc, QVError& error);
    void mucBlockMessageOperation(QVMucPrivate* muc, bool block, QVError& error);
    void mucInviteDisposeOperation(QVMucPrivate* muc, bool accept, QVError& error, std::string reason);
    void mucJoinApplicationOperation(QVMucPrivate* muc, const std::string& applicant, bool accept, QVError& error,
                                     std::string reason);
    void mucQuit(QVMucPrivate* muc, QVError& error);
    void mucApply(QVMucPrivate* muc, std::string nickname, std::string message, QVError& error);

    // --- lists ---
    void fetchMucsByPage(int pageNum, int pageSize, bool isPublic, std::vector<std::shared_ptr<QVBaseObject>>& out,
                         int& totalCount, QVError& error, ListReading* reading = nullptr);
    void fetchMucsByCursor(const std::string& cursor, int pageSize, bool isPublic,
                           std::vector<std::shared_ptr<QVBaseObject>>& out, std::string& nextCursor, QVError& error);

    // --- shared files ---
    void mucUploadSharedFile(QVMucPrivate* group, const std::string& localPath, std::shared_ptr<QVCallback> callback,
                             std::shared_ptr<Thread> thread, std::shared_ptr<QVMucSharedFile>& sharedFile,
                             QVError& error);
    int checkFileValid(const std::string& localPath);
    void fetchMucSharedFiles(QVMucPrivate* group, int pageNum, int pageSize,
                             std::vector<std::shared_ptr<QVMucSharedFile>>& files, QVError& error);
    void mucDownloadSharedFiles(QVMucPrivate* group, const std::string& fileId, const std::string& savePath,
                                std::shared_ptr<QVCallback> callback, std::shared_ptr<Thread> thread, QVError& error);
    void mucDeleteSharedFile(QVMucPrivate* group, const std::string& fileId, QVError& error);
    // The whole percent of a transfer, clamped to 0-100; -1 while the total is unknown (0).
    static int progressPercent(double total, double done);
    static void callbackSuccess(const std::shared_ptr<QVCallback>& callback, const std::shared_ptr<Thread>& thread);
    static void callbackFail(const std::shared_ptr<QVCallback>& callback, const std::shared_ptr<Thread>& thread,
                             std::shared_ptr<QVError> error);
    static void callbackProgress(const std::shared_ptr<QVCallback>& callback, const std::shared_ptr<Thread>& thread,
                                 int percent);

    // --- answer parsers (0 accepted, 303 rejected) ---
    // `mayApply`, when given, is asked under the record's lock once the answer is checked: false
    // leaves the record as it is (the answer is still accepted).
    int processFetchOwnerAndAdminResponse(QVMucPrivate* muc, const std::string& body,
                                          const std::function<bool()>& mayApply = nullptr);
    int processFetchCursorMembersResponse(QVMucPrivate* muc, const std::string& body, std::string& cursor,
                                          std::vector<std::string>& members, bool replace);
    int processFetchBansResponse(QVMucPrivate* muc, const std::string& body, std::vector<std::string>& bans, bool replace);
    int processFetchMutesResponse(QVMucPrivate* muc, const std::string& body, std::vector<QVMucMute>& mutes, bool replace);
    int processChangeAttributeResponse(QVMucPrivate* muc, const std::string& body, MucAttributeType type,
                                       const std::string& value);
    // Only names of `requested` are applied; 303 when no requested name succeeded.
    int processMucOccupantsResponse(QVMucPrivate* muc, const std::string& body, MucListOperationType operation,
                                    const std::vector<std::string>& requested);
    int processRoleOperationResponse(QVMucPrivate* muc, const std::string& body, MucRoleOperationType operation,
                                     const std::string& name);
    int processMucCreateOrDestroyResponse(const std::string& body, std::string& id);
    int processGetAnnouncementResponse(QVMucPrivate* muc, const std::string& body, std::string& announcement);
    int processUpdateAnnouncementResponse(QVMucPrivate* muc, const std::string& body, const std::string& announcement);
    int processFetchRolesStatusResponse(QVMucPrivate* muc, const std::string& body);
    int processMucBlockMessageResponse(QVMucPrivate* muc, const std::string& body, bool block);
    int processMucResultResponse(const std::string& body);
    int processFetchMucsResponse(const std::string& body, std::vector<std::shared_ptr<QVBaseObject>>& out,
                                 MucFetchMucType type, bool isPublic, std::string& cursor, int& count,
                                 ListReading* reading = nullptr);
    int processMucSharedFileUploadResponse(QVMucPrivate* group, const std::string& body,
                                           std::shared_ptr<QVMucSharedFile>& sharedFile);
    int processFetchSharedFilesResponse(QVMucPrivate* group, const std::string& body,
                                        std::vector<std::shared_ptr<QVMucSharedFile>>& files, bool replace);
    int processMucSharedFileDeleteResponse(QVMucPrivate* group, const std::string& body, const std::string& fileId);

    // --- JSON readers ---
    static std::shared_ptr<QVMucSetting> mucSettingFromJsonObject(const rapidjson::Value& object);
    static bool updateFromJsonObject(QVMucPrivate* muc, const rapidjson::Value& object);
    std::shared_ptr<QVGroup> groupFromJsonObject(const rapidjson::Value& object);
    std::shared_ptr<QVGroup> publicGroupFromJsonObject(const rapidjson::Value& object);
    std::shared_ptr<QVChatroom> chatroomFromJsonObject(const rapidjson::Value& object);

    // The request and answer key of an attribute, or null for an unknown type.
    static const char* attributeKey(MucAttributeType type);

    // --- URL pieces ---
    // Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~".
    static std::string encodeComponent(const std::string& text);
    // Each name encoded, joined with ",".
    static std::string addUrlMemeberList(const std::vector<std::string>& names);
    // True when the text holds a byte below 0x20 or 0x7f.
    static bool hasControlCharacter(const std::string& text);
    // An answer text fit for a log line: members whose name speaks of a token, password or
    // secret print "***", and the given secrets are blanked wherever they occur.
    static std::string redactAnswer(const std::string& body, const std::vector<std::string>& secrets);

private:
    // One request as the attempt loop sends it.
    struct Request {
        std::string logPrefix;     // the log line after each attempt, up to "retCode: "
        std::string path;          // after the base URL, resource suffix included
        std::string method;        // empty: perform (GET)
        QVMap<std::string, QVAttributeValue> parameters;
        bool listMapping = false;  // the list requests' error mapping
        std::string guardUser;     // when not empty: the user-change guard with this name
        std::string guardName;     // the guard's log name
    };
    // Runs the attempts; `parser` sees the body of a 2xx answer. Returns the final code, which
    // is also in `error`.
    int run(const Request& request, const std::function<int(const std::string&)>& parser, QVError& error);

    // K + tail for `muc`: kind segment, encoded id, tail.
    std::string mucPath(const QVMucPrivate* muc, const std::string& tail) const;
    // Sets 205 and returns true when one of the texts holds a control character.
    static bool refuseControl(std::initializer_list<const std::string*> texts, QVError& error);
    static bool refuseControl(const std::vector<std::string>& texts, QVError& error);
    // Sets 205 and returns true for a null state or an id holding a control character.
    static bool refuseMuc(const QVMucPrivate* muc, QVError& error);
    int mapError(long status, const std::string& body, bool& retry, std::string& newBaseUrl, std::string& description,
                 bool list);
    void logRejected(const char* name, const std::string& body) const;
    std::string loginUser() const;
    // The REST base for a request that carries the token (https, or a private or loopback
    // server); empty, with the error set, when there is none.
    std::string secretBaseUrl(QVError& error) const;
    // The token and password of the login user, blanked out of logged answers.
    std::vector<std::string> ownSecrets() const;

    const std::shared_ptr<QVConfigManager> mConfigManager;
    const bool mIsChatroom;
    QVMucCreator* const mCreator;
    const QVSessionGate* mGate = nullptr;

    // Reads of the details of one group or chat room (fetchMucSpecification), numbered as they
    // are asked for: an answer is applied only when no read asked for later has had its answer
    // applied, so an answer the server gave before a change never replaces one given after it.
    // By id, while a read of it is in flight; forgotten when none is.
    struct DetailsReads {
        int inFlight = 0;
        uint64_t applied = 0;  // the latest read whose answer was applied
    };
    std::mutex mDetailsMutex;
    uint64_t mDetailsReadsAsked = 0;
    std::map<std::string, DetailsReads> mDetailsReads;
};

}  // namespace quorvel
