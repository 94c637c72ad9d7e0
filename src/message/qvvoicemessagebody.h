/*
 * Extends a file attachment with one integer duration, 0 until a constructor or setDuration()
 * gives another value.
 */
#pragma once
// A voice recording attachment.

#include "src/message/qvfilemessagebody.h"

namespace quorvel {

class QVVoiceMessageBody : public QVFileMessageBody {
public:
    QVVoiceMessageBody();
    QVVoiceMessageBody(const std::string& localPath, int duration);

    int duration() const;
    void setDuration(int duration);

private:
    int mDuration = 0;
};

}  // namespace quorvel
