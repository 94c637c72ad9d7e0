#pragma once
// Internal to the library: the public body object for a core body, chosen by the core type.

#include <memory>

#include "api/ChatManager/QVMessageBody.h"

class QVMessageBodyPrivate {
public:
    // The public body of the core body's kind over the core body; null for a null body or a
    // type outside the seven.
    static std::shared_ptr<QVMessageBody> bodyWithCoreBody(const std::shared_ptr<quorvel::QVMessageBody>& body);
};
