/*
 * Wraps one string that callers can read but not change; setText() is private and open to the
 * befriended codec.
 */
#pragma once
// A text content item.

#include <string>

#include "src/message/qvmessagebody.h"

namespace quorvel {

class QVTextMessageBody : public QVMessageBody {
public:
    explicit QVTextMessageBody(const std::string& text);

    std::string text() const;

private:
    friend class QVTextMessageBodyPrivate;
    void setText(const std::string& text);

    std::string mText;
};

}  // namespace quorvel
