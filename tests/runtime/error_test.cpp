#include "src/runtime/qverror.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

using quorvel::QVError;

namespace {

// The default texts exactly as applications receive them (misspellings included).
const std::vector<std::pair<int, std::string>> kExpectedTexts = {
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

}  // namespace

TEST(ErrorRecord, DefaultTableHoldsExactlyTheExpectedTexts) {
    const std::map<int, std::string> expected(kExpectedTexts.begin(), kExpectedTexts.end());
    ASSERT_EQ(expected.size(), kExpectedTexts.size()) << "duplicate code in the expected table";
    EXPECT_EQ(quorvel::g_defaultErrorDescriptions, expected);
    EXPECT_EQ(&quorvel::g_defaultErrorDescriptions, &quorvel::defaultErrorDescriptions());
}

TEST(ErrorRecord, EveryCodeWithoutTextTakesItsDefaultText) {
    for (const auto& [code, text] : kExpectedTexts) {
        SCOPED_TRACE(code);
        const QVError made(code, "");
        EXPECT_EQ(made.mErrorCode, code);
        EXPECT_EQ(made.mDescription, text);

        QVError set(QVError::GENERAL_ERROR, "previous");
        set.setErrorCode(code, "");
        EXPECT_EQ(set.mErrorCode, code);
        EXPECT_EQ(set.mDescription, text);
    }
}

TEST(ErrorRecord, CodesOutsideTheTableHaveNoTextAndLeaveTheTableAlone) {
    const auto sizeBefore = quorvel::g_defaultErrorDescriptions.size();
    for (const int code : {502, 503, 999, 5, 99, 218, 307, 406, 506, 606, 706, 811, INT_MAX, -1, INT_MIN}) {
        SCOPED_TRACE(code);
        const QVError made(code, "");
        EXPECT_EQ(made.mErrorCode, code);  // negative codes are stored as given
        EXPECT_EQ(made.mDescription, "");
        EXPECT_EQ(QVError::defaultDescription(code), "");
        EXPECT_EQ(quorvel::g_defaultErrorDescriptions.count(code), 0u);
    }
    EXPECT_EQ(quorvel::g_defaultErrorDescriptions.size(), sizeBefore);
}

TEST(ErrorRecord, GivenTextIsKept) {
    const QVError made(QVError::SERVER_TIMEOUT, "custom");
    EXPECT_EQ(made.mErrorCode, 301);
    EXPECT_EQ(made.mDescription, "custom");

    QVError set;
    EXPECT_EQ(set.mErrorCode, 0);
    EXPECT_EQ(set.mDescription, "No error");
    set.setErrorCode(QVError::USER_PERMISSION_DENIED, "mine");
    EXPECT_EQ(set.mErrorCode, 210);
    EXPECT_EQ(set.mDescription, "mine");
}

TEST(ErrorRecord, SetErrorCodeIgnoresNegativeCodes) {
    QVError record(QVError::USER_NOT_LOGIN, "");
    ASSERT_EQ(record.mDescription, "User is not login");
    for (const int code : {-1, -2, -6, INT_MIN}) {
        record.setErrorCode(code, "transport failure");
        record.setErrorCode(code, "");
        EXPECT_EQ(record.mErrorCode, 201);
        EXPECT_EQ(record.mDescription, "User is not login");
    }

    // A success record stays a success when a callee reports a negative code.
    QVError success;
    success.setErrorCode(-3);
    EXPECT_EQ(success.mErrorCode, 0);
    EXPECT_EQ(success.mDescription, "No error");
}

TEST(ErrorRecord, SetErrorCodeZeroResetsToSuccessText) {
    QVError record(QVError::SERVER_NOT_REACHABLE, "");
    record.setErrorCode(QVError::EM_NO_ERROR, "");
    EXPECT_EQ(record.mErrorCode, 0);
    EXPECT_EQ(record.mDescription, "No error");

    // A code without a default text clears an earlier text.
    record.setErrorCode(502, "");
    EXPECT_EQ(record.mErrorCode, 502);
    EXPECT_EQ(record.mDescription, "");
}

TEST(ErrorRecord, CopiesAreIndependentValues) {
    QVError original(QVError::FILE_NOT_FOUND, "");
    QVError copy(original);
    QVError assigned;
    assigned = original;
    original.setErrorCode(QVError::FILE_TOO_LARGE, "");
    EXPECT_EQ(copy.mErrorCode, 400);
    EXPECT_EQ(copy.mDescription, "File is not found.");
    EXPECT_EQ(assigned.mErrorCode, 400);
    EXPECT_EQ(assigned.mDescription, "File is not found.");
    EXPECT_EQ(original.mDescription, "File too large");
}
