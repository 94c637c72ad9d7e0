#pragma once
// The error object made from a core error record (inside the library, not installed): what the
// managers and bridges hand the application when the core reports a failure.

#include <memory>

#include "api/Helper/QVError.h"

namespace quorvel {
class QVError;
}

namespace qvsdk {

// Null for a null record or code 0; otherwise the public code (QVError::translateErrorCode) and
// the record's text (a text that is not UTF-8 becomes empty).
std::shared_ptr<::QVError> errorWithCoreError(const quorvel::QVError* coreError);

}  // namespace qvsdk
