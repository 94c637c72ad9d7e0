#pragma once
// Media errors as errors of the public interface, and the codes the conference interface reports
// itself. Every media completion of the conference manager passes through errorWithMediaError.

#include <memory>

#include "api/Helper/QVError.h"
#include "include/lumatrine/export.h"

class QVMediaError;

class QV_EXPORT QVConferenceError {
public:
    // Codes of the conference interface, set directly (not through the core's public-code filter).
    enum Code : int {
        CallInvalidId = 800,
        CallCreateFailed = 804,
        CallCancelled = 805,
        CallAlreadyJoined = 806,
        CallAlreadyPublished = 807,
        CallAlreadySubscribed = 808,
        CallNotExist = 809,
        CallPublishNotExist = 810,
        CallSubscribeNotExist = 811,
        CallStreamNotExist = 812,
        CallInvalidTicket = 813,
        CallTicketExpired = 814,
        CallSessionExpired = 815,
    };

    // None for none or code 0. Otherwise a new error with the media error's text (unchanged, also
    // when empty) and the public code of the media code; a media code without a public one gives
    // the general error 1, never 0, which every caller would take for success.
    static std::shared_ptr<QVError> errorWithMediaError(const std::shared_ptr<QVMediaError>& mediaError);
    // The public code of a media code; 1 for codes without one.
    static int publicCodeForMediaCode(int mediaCode);
    // The end reason reported for a media session's end code: -401 … -405 give 1 … 5, -410 gives 7,
    // -411 gives 8, every other code 0.
    static int endReasonForMediaReason(int mediaReason);
};
