/*
 * Maps each body type to the tag stored under "type", the reverse of the encoder's bodyForTag; a
 * new kind needs an entry in both.
 */
#include "src/message/qvmessagebody.h"

#include "src/message/qvmessagekeys.h"

namespace quorvel {

QVMessageBody::~QVMessageBody() = default;

const char* QVMessageBody::typeTag(int type) {
    switch (type) {
    case TEXT: return ATTR_TYPE_TXT;
    case IMAGE: return ATTR_TYPE_IMG;
    case VIDEO: return ATTR_TYPE_VIDEO;
    case LOCATION: return ATTR_TYPE_LOCATION;
    case VOICE: return ATTR_TYPE_VOICE;
    case FILE: return ATTR_TYPE_FILE;
    case COMMAND: return ATTR_TYPE_COMMAND;
    default: return ATTR_TYPE_TXT;
    }
}

}  // namespace quorvel
