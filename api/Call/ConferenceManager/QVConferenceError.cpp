/*
 * Translates error codes and end codes of the media layer into those of the public interface. The
 * functions keep no state, and several media codes can share one public code, so the original
 * cannot be recovered from the result.
 */
#include "api/Call/ConferenceManager/QVConferenceError.h"

#include "media/session/QVMediaRecords.h"

int QVConferenceError::publicCodeForMediaCode(int mediaCode) {
    switch (mediaCode) {
        case -1:
            return 1;
        case -102:
            return 205;
        case -106:
            return CallCancelled;
        case -108:
            return 2;
        case -112:
        case -113:
            return 301;
        case -122:
            return CallAlreadyJoined;
        case -123:
            return CallAlreadyPublished;
        case -124:
            return CallAlreadySubscribed;
        case -142:
        case -506:
            return CallNotExist;
        case -143:
            return CallPublishNotExist;
        case -144:
            return CallSubscribeNotExist;
        case -145:
            return CallStreamNotExist;
        case -500:
            return CallInvalidTicket;
        case -502:
            return CallTicketExpired;
        case -504:
            return CallSessionExpired;
        // Unknown codes must not become 0, since callers test for an error to detect failure.
        default:
            return 1;
    }
}

std::shared_ptr<QVError> QVConferenceError::errorWithMediaError(const std::shared_ptr<QVMediaError>& mediaError) {
    if (!mediaError || mediaError->code() == 0) return nullptr;
    return std::make_shared<QVError>(mediaError->errorDescription(), publicCodeForMediaCode(mediaError->code()));
}

int QVConferenceError::endReasonForMediaReason(int mediaReason) {
    // Indexed by reason + 411: -411 … -401.
    static const int kEndReasons[11] = {8, 7, 0, 0, 0, 0, 5, 4, 3, 2, 1};
    if (mediaReason < -411 || mediaReason > -401) return 0;
    // For example -410 gives index 1 and so 7, and -404 gives index 7 and so 4; -406 to -409 fall
    // on the zeros.
    return kEndReasons[mediaReason + 411];
}
