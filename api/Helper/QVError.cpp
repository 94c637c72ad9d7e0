/*
 * Turns core error records into the application's error objects. A record that reports success
 * yields null, so callers can test the pointer alone; otherwise the code is narrowed to the public
 * list and the text converted before the object is built.
 */
#include "api/Helper/QVError.h"

#include "api/Helper/QVErrorSeam.h"

#include "api/Helper/Util/QVStringUtil.h"
#include "src/runtime/qverror.h"

std::shared_ptr<QVError> QVError::errorWithDescription(const std::string& description, int code) {
    return std::make_shared<QVError>(description, code);
}

int QVError::translateErrorCode(int code) {
    // The public code families; everything outside them is a general error.
    static constexpr struct {
        int first;
        int last;
    } kPublicRanges[] = {
        {2, 4}, {100, 103}, {200, 217}, {300, 305}, {400, 405}, {500, 504}, {600, 605}, {700, 705}, {800, 803},
    };
    for (const auto& range : kPublicRanges) {
        // Both ends are included: 217 passes unchanged, while 218 lies in the gap before 300 and
        // becomes the general error.
        if (code >= range.first && code <= range.last) return code;
    }
    return quorvel::QVError::GENERAL_ERROR;
}

std::shared_ptr<QVError> qvsdk::errorWithCoreError(const quorvel::QVError* coreError) {
    if (!coreError || coreError->mErrorCode == quorvel::QVError::EM_NO_ERROR) return nullptr;
    return ::QVError::errorWithDescription(QVStringUtil::stdToNSString(coreError->mDescription),
                                           ::QVError::translateErrorCode(coreError->mErrorCode));
}
