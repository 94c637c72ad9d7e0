/*
 * Maps integer error codes to fixed default texts and fills error records from them. The
 * constructor and setErrorCode share one rule: a given text is kept, and an empty one is replaced
 * through defaultDescription, which searches a single process-wide table. That table is built by
 * the first call that needs it and is only read afterwards, so threads look codes up without a
 * lock.
 */
#include "src/runtime/qverror.h"

namespace quorvel {

// The function-local static is initialised once even when several threads arrive together: the
// others block until the map is filled. The returned reference stays valid for the rest of the
// process because the map is never freed.
const std::map<int, std::string>& defaultErrorDescriptions() {
    // The texts reach applications as they stand; keep their wording unchanged.
    // Never destroyed: threads still at work while the process exits make error records.
    static const std::map<int, std::string>& table = *new const std::map<int, std::string>{
        {0, "No error"},
        {1, "General error"},
        {2, "Network isn't avaliable"},
        {3, "Database operation failed"},
        {4, "Exceed service limit"},
        {100, "Appkey is invalid"},
        {101, "Username is illegal"},
        {102, "Password is illegal"},
        {103, "URL is invalid"},
        {104, "Token is illegal"},
        {200, "User is already login"},
        {201, "User is not login"},
        {202, "Username or password is wrong"},
        {203, "User already exist"},
        {204, "User dosn't exist"},
        {205, "Illegal argument"},
        {206, "User logged into another device"},
        {207, "User was removed from server"},
        {208, "Registration failed."},
        {209, "Update push configuration failed"},
        {210, "User has no permission for this operation"},
        {211, "Bind device token failed"},
        {212, "Unbind device token failed"},
        {213, "User login another device"},
        {214, "User login on too many devices"},
        {215, "User muted"},
        {216, "User has changed the password"},
        {217, "User was kicked by other device"},
        {300, "Server is not reachable"},
        {301, "Server response timeout"},
        {302, "Server is busy"},
        {303, "Unknown server error"},
        {304, "Can't get server configs"},
        {305, "Serving is disabled"},
        {306, "Server transfer decryption failed"},
        {400, "File is not found."},
        {401, "File is invalid"},
        {402, "File uploading failure"},
        {403, "File downloading failure"},
        {404, "Delete File failure"},
        {405, "File too large"},
        {500, "Message is invalid"},
        {501, "Message includes illegal content"},
        {504, "Send recall for message over the time limit"},
        {505, "Service is not enabled"},
        {600, "Group id is invalid"},
        {601, "User already joined the group"},
        {602, "User has not joined the group"},
        {603, "User has no permission for this operation"},
        {604, "Reach the max group capacity"},
        {605, "Object does not exist"},
        {700, "Chat room id is invalid"},
        {701, "User already joined the chat room"},
        {702, "User has not joined the chat room"},
        {703, "User has no permission for this operation"},
        {704, "Reach the max chat room capacity"},
        {705, "Chat room does not exist"},
        {800, "Call id is invalid"},
        {801, "Calling in progress"},
        {802, "Remote user is offline"},
        {803, "Establish connection failed"},
        {804, "Invalid camera index"},
        {805, "Call cancel operation"},
        {806, "Call permission denied"},
        {807, "Call not joined"},
        {808, "Call join failed"},
        {809, "Call create failed"},
        {810, "Call unsub failed"},
    };
    return table;
}

// Bound at program start; the table itself is built on first use, so records made during the
// start-up of other translation units find it filled as well.
const std::map<int, std::string>& g_defaultErrorDescriptions = defaultErrorDescriptions();

// Goes through the function instead of g_defaultErrorDescriptions, since a record made during
// another unit's start-up may run before that reference is bound.
std::string QVError::defaultDescription(int code) {
    const auto& table = defaultErrorDescriptions();
    // A code without an entry is an ordinary case: 502 is in the enum but not in the table and
    // gives an empty string, while 404 gives "Delete File failure".
    const auto it = table.find(code);
    return it == table.end() ? std::string() : it->second;
}

// QVError(301) stores "Server response timeout", and QVError(301, "late") stores "late". A
// negative code is kept, with an empty text unless one is passed, because the table has no
// negative keys.
QVError::QVError(int code, const std::string& description)
    : mErrorCode(code), mDescription(description.empty() ? defaultDescription(code) : description) {}

QVError::~QVError() = default;

void QVError::setErrorCode(int code, const std::string& description) {
    // Leaves the earlier code and text both in place, so the pair still matches.
    if (code < 0) return;
    mErrorCode = code;
    // The old text is replaced even when none is passed: setErrorCode(0) on a failed record leaves
    // "No error", not the text of the earlier failure.
    mDescription = description.empty() ? defaultDescription(code) : description;
}

}  // namespace quorvel
