#include "src/runtime/qverror.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>

using quorvel::QVError;

// What the table is for: a record made or set without a text takes the text of its code. (That
// the text then reaches the application is checked on the way there, in the API's tests.)
TEST(ErrorRecord, EveryCodeWithoutTextTakesItsDefaultText) {
    const auto& table = quorvel::defaultErrorDescriptions();
    EXPECT_EQ(&quorvel::g_defaultErrorDescriptions, &table);
    ASSERT_FALSE(table.empty());
    for (const auto& [code, text] : table) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(QVError::defaultDescription(code), text);
        const QVError made(code, "");
        EXPECT_EQ(made.mErrorCode, code);
        EXPECT_EQ(made.mDescription, text);

        QVError set(QVError::GENERAL_ERROR, "previous");
        set.setErrorCode(code, "");
        EXPECT_EQ(set.mErrorCode, code);
        EXPECT_EQ(set.mDescription, text);
    }
}

// Applications receive these texts as they always were, misspellings included: a spelling fix
// would change what they see.
TEST(ErrorRecord, TextsApplicationsReceiveStayAsTheyWere) {
    const std::pair<int, const char*> kept[] = {
        {0, "No error"},
        {2, "Network isn't avaliable"},
        {201, "User is not login"},
        {204, "User dosn't exist"},
    };
    for (const auto& [code, text] : kept) EXPECT_EQ(QVError(code, "").mDescription, text) << code;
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
