#pragma once
// Bodies rebuilt from the previous version's stored body dictionaries, read while its database
// is migrated. Missing keys and nulls read as "", 0 or nothing.

#include <memory>

#include "api/ChatManager/QVMessageBody.h"
#include "include/lumatrine/export.h"
#include "platform/qvvalue.h"

class QV_EXPORT QVMessageUtil {
public:
    // The body for "messageBodyType" 1 (text) to 7 (command); null for an empty dictionary or
    // any other type.
    static std::shared_ptr<QVMessageBody> bodyWithDictionary(const quorvel::platform::QVValue::Dictionary& dictionary);

private:
    static std::shared_ptr<QVMessageBody> _createImageBody(const quorvel::platform::QVValue::Dictionary& dictionary);
    static std::shared_ptr<QVMessageBody> _createVideoBody(const quorvel::platform::QVValue::Dictionary& dictionary);
    static std::shared_ptr<QVMessageBody> _createVoiceBody(const quorvel::platform::QVValue::Dictionary& dictionary);
};
