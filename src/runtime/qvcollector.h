#pragma once
// Measurements of the core's slow operations, written as log lines with a fixed tag.
//
// A caller reads the wall clock before and after the work it measures (QVTimeTag) and hands the
// tag to one of the QVCollector operations, which writes one line "[tag text]..." to the log.
// The collector keeps no state and sends nothing anywhere but the log.

#include <cstdint>
#include <string>

namespace quorvel {

// Tag texts of the measurement lines (texts with no destructor: threads still at work may log
// them while the process exits).
inline constexpr const char* CHAT_LOGIN_TIME = "chat login time";
inline constexpr const char* IM_LOGIN_TIME = "im login time";
inline constexpr const char* RETRIEVE_TOKEN_TIME = "retrieve token time";
inline constexpr const char* RETRIEVE_GROUPS = "retrieve groups from server time";
inline constexpr const char* RETRIEVE_CONTACTS = "retrieve contacts from server time";
inline constexpr const char* LOADING_ALL_CONVERSATIONS = "load all conversations time";
inline constexpr const char* LOAD_ALL_LOCAL_GROUPS = "load all local groups";
inline constexpr const char* LOAD_ALL_LOCAL_CHAT_ROOMS = "load all local chat rooms";
inline constexpr const char* RETRIEVE_ROSTER = "retrieve roster";
inline constexpr const char* DOWNLOAD_FILE = "download file time";
inline constexpr const char* UPLOAD_FILE = "upload file time";
inline constexpr const char* SYNC_GROUPS = "sync groups time";

// Two wall-clock readings in microseconds since 1970-01-01 00:00 UTC.
struct QVTimeTag {
    int64_t start = 0;
    int64_t end = 0;

    // end - start as "%2d:%2d:%3d" (minutes, seconds, milliseconds, space-padded). The minutes
    // stop at 59 (-59 for a negative duration); seconds and milliseconds stay those of the true
    // duration.
    std::string timeStr() const;
};

class QVCollector {
public:
    // Written at every log level.
    static void collectLoginTime(QVTimeTag tag);
    static void collectIMLoginTime(QVTimeTag tag);

    // Written only at the debug level.
    static void collectRetrieveTokenTime(QVTimeTag tag);
    static void collectRetrieveContactsFromServerTime(QVTimeTag tag, int size);
    static void collectRetrieveGroupsFromServerTime(QVTimeTag tag, int size);
    static void collectLoadingAllConversations(QVTimeTag tag, int conversations, int messages);
    static void collectLoadAllLocalGroups(QVTimeTag tag, int size);
    static void collectLoadAllLocalChatRooms(QVTimeTag tag, int size);
    static void collectRetrieveRoster(QVTimeTag tag, int size);
    static void collectDownloadFileTime(QVTimeTag tag, long size, std::string name);
    static void collectUploadFileTime(QVTimeTag tag, long size, std::string name);
    static void collectRetrieveGroupFromServer(QVTimeTag tag, std::string groupId);
};

}  // namespace quorvel
