// Attachment transfer of the chat manager.

#include "src/chat/qvchatmanager.h"
#include "src/message/qvfilemessagebody.h"

namespace quorvel {

bool QVChatManager::uploadAttachments(const MessagePtr& message, bool retryFollows, bool& fileInvalid) {
    // Uploading is not part of this build yet: a body that already carries its remote path goes
    // out as it is, any other fails the send with 402 rather than going out without its file.
    fileInvalid = false;
    for (const auto& body : message->bodies()) {
        auto file = std::dynamic_pointer_cast<QVFileMessageBody>(body);
        if (file && file->remotePath().empty()) {
            if (!retryFollows) {
                message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
                callbackError(message->callback(), message,
                              std::make_shared<QVError>(QVError::FILE_UPLOAD_FAILED, ""), true);
            }
            return false;
        }
    }
    return true;
}

}  // namespace quorvel
