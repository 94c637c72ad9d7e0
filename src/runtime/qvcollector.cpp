/*
 * Formats measured durations and writes them to the log, one entry per call, each led by a
 * bracketed label that tells the operations apart. The collect methods keep no state: they take a
 * copy of the time tag, and timeStr() turns its two readings into text. Both readings must
 * therefore be filled in before the call. The two login times go to the error stream, the other
 * entries to the debug stream.
 */
#include "src/runtime/qvcollector.h"

#include "src/utils/qvlog.h"
#include "src/utils/qvruntimeconstants.h"

#include <algorithm>
#include <cstdio>

namespace quorvel {

// The readings are in microseconds, as the divisors show. A difference of 65007000 gives 1 minute,
// 5 seconds and 7 milliseconds, printed as " 1: 5:  7", because the fields are padded with blanks,
// not zeros. If end lies before start, the parts come out negative: -1500000 prints " 0:-1:-500".
std::string QVTimeTag::timeStr() const {
    // Differences of wall-clock readings: computed without overflow even for absurd readings.
    const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(end) - static_cast<uint64_t>(start));
    // A 64-bit difference can reach about 153 billion minutes, more than an int holds, so the
    // limit is applied before the cast below. Seconds and milliseconds still come from the
    // unlimited difference.
    const int64_t minutes = std::clamp<int64_t>(d / 1000 / 60000, -kCollectorMaxMinutes, kCollectorMaxMinutes);
    const int seconds = static_cast<int>((d / 1000000) % 60);
    const int millis = static_cast<int>((d / 1000) % 1000);
    char text[32];
    // Even the widest int needs only 11 characters, and the whole text then 20 plus the
    // terminator, so the buffer does not truncate it.
    std::snprintf(text, sizeof text, "%2d:%2d:%3d", static_cast<int>(minutes), seconds, millis);
    return text;
}

void QVCollector::collectLoginTime(QVTimeTag tag) {
    QVLog::getInstance()->getErrorLogStream() << "[" << CHAT_LOGIN_TIME << "]" << tag.timeStr();
}

void QVCollector::collectIMLoginTime(QVTimeTag tag) {
    QVLog::getInstance()->getErrorLogStream() << "[" << IM_LOGIN_TIME << "]" << tag.timeStr();
}

void QVCollector::collectRetrieveTokenTime(QVTimeTag tag) {
    QVLog::getInstance()->getDebugLogStream() << "[" << RETRIEVE_TOKEN_TIME << "]" << tag.timeStr();
}

void QVCollector::collectRetrieveContactsFromServerTime(QVTimeTag tag, int size) {
    QVLog::getInstance()->getDebugLogStream() << "[" << RETRIEVE_CONTACTS << "]"
                                              << " time spent on loading contacts size :" << size
                                              << " with time spent : " << tag.timeStr();
}

void QVCollector::collectRetrieveGroupsFromServerTime(QVTimeTag tag, int size) {
    QVLog::getInstance()->getDebugLogStream() << "[" << RETRIEVE_GROUPS << "]"
                                              << " time spent on loading groups size :" << size
                                              << " with time spent : " << tag.timeStr();
}

// One duration covers the whole load; the two counts are only printed beside it.
void QVCollector::collectLoadingAllConversations(QVTimeTag tag, int conversations, int messages) {
    QVLog::getInstance()->getDebugLogStream()
        << "[" << LOADING_ALL_CONVERSATIONS << "]"
        << " time spent on loading all conversations : conversation size " << conversations
        << " messages count : " << messages << " with time spent : " << tag.timeStr();
}

void QVCollector::collectLoadAllLocalGroups(QVTimeTag tag, int size) {
    QVLog::getInstance()->getDebugLogStream() << "[" << LOAD_ALL_LOCAL_GROUPS << "]"
                                              << " load all local group with size : " << size
                                              << " with time spent : " << tag.timeStr();
}

// The wording before the duration varies between entries ("with time spent", "timeSpent", "time
// spent"), so a log search should rely on the bracketed label.
void QVCollector::collectLoadAllLocalChatRooms(QVTimeTag tag, int size) {
    QVLog::getInstance()->getDebugLogStream() << "[" << LOAD_ALL_LOCAL_CHAT_ROOMS << "]"
                                              << " load all local chat rooms with size : " << size
                                              << " timeSpent : " << tag.timeStr();
}

void QVCollector::collectRetrieveRoster(QVTimeTag tag, int size) {
    QVLog::getInstance()->getDebugLogStream() << "[" << RETRIEVE_ROSTER << "]"
                                              << " retrieve roster with size : " << size
                                              << " timeSpent : " << tag.timeStr();
}

void QVCollector::collectDownloadFileTime(QVTimeTag tag, long size, std::string name) {
    QVLog::getInstance()->getDebugLogStream() << "[" << DOWNLOAD_FILE << "]"
                                              << " download file : " << name << " size : " << size
                                              << " time spent : " << tag.timeStr();
}

void QVCollector::collectUploadFileTime(QVTimeTag tag, long size, std::string name) {
    QVLog::getInstance()->getDebugLogStream() << "[" << UPLOAD_FILE << "]"
                                              << " upload file : " << name << " size : " << size
                                              << " time spent : " << tag.timeStr();
}

// Logged under the SYNC_GROUPS label, unlike the group list above, which uses RETRIEVE_GROUPS; the
// group id tells single fetches apart.
void QVCollector::collectRetrieveGroupFromServer(QVTimeTag tag, std::string groupId) {
    QVLog::getInstance()->getDebugLogStream() << "[" << SYNC_GROUPS << "]"
                                              << " retrieve group details from server with group id : "
                                              << groupId << " timeSpent : " << tag.timeStr();
}

}  // namespace quorvel
