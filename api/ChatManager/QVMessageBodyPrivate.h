#pragma once
// Internal to the library and its tests (not installed): the public body objects over core
// bodies, and the core body of one.

#include <memory>

#include "api/ChatManager/QVMessageBody.h"

class QVMessageBodyPrivate {
public:
    // The public body of the core body's kind over the core body; null for a null body or a
    // type outside the seven.
    static std::shared_ptr<QVMessageBody> bodyWithCoreBody(const std::shared_ptr<quorvel::QVMessageBody>& body);
    // The body of the kind over the core body (Body::initWithCoreBodyPtr: see each kind).
    template <class Body>
    static std::shared_ptr<Body> bodyOfKind(const std::shared_ptr<quorvel::QVMessageBody>& body) {
        return Body::initWithCoreBodyPtr(body);
    }
    // The wrapped core body (a new reference; null when there is none).
    static std::shared_ptr<quorvel::QVMessageBody> coreBody(const QVMessageBody& body) { return body.getCoreBody(); }
};
