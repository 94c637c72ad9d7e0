/*
 * Pins how core errors become public ones: which codes pass and which fall back to 1, when a
 * conversion yields no error at all, and what happens to the description. Two tests go through
 * translateErrorCode and errorWithCoreError; a third builds public errors directly, and those skip
 * the code filter. The last makes a manager without a core client, whose login and connection
 * queries must answer false.
 */
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVError.h"
#include "api/Helper/QVManager.h"
#include "src/runtime/qverror.h"

#include <gtest/gtest.h>

TEST(QVError, PublicCodeFilter) {
    struct Case {
        int core;
        int expected;
    };
    const Case cases[] = {
        {0, 1},     {1, 1},     {-1, 1},    {-300, 1},  {2, 2},     {4, 4},     {5, 1},     {99, 1},
        {100, 100}, {103, 103}, {104, 1},   {199, 1},   {200, 200}, {213, 213}, {217, 217}, {218, 1},
        {300, 300}, {305, 305}, {306, 1},   {400, 400}, {405, 405}, {406, 1},   {500, 500}, {504, 504},
        {505, 1},   {600, 600}, {605, 605}, {606, 1},   {700, 700}, {705, 705}, {706, 1},   {800, 800},
        {803, 803}, {804, 1},   {805, 1},   {9999, 1},
    };
    // The streamed core code names the failing entry. Values just past a block, such as 218 after
    // 217 or 306 after 305, come back as 1.
    for (const auto& c : cases) EXPECT_EQ(QVError::translateErrorCode(c.core), c.expected) << c.core;
}

TEST(QVError, FromCoreErrorKeepsTheTextAndTranslatesTheCode) {
    EXPECT_EQ(qvsdk::errorWithCoreError(nullptr), nullptr);
    quorvel::QVError success(0, "fine");
    EXPECT_EQ(qvsdk::errorWithCoreError(&success), nullptr);

    quorvel::QVError kicked(217, "kicked by another device");
    auto error = qvsdk::errorWithCoreError(&kicked);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 217);
    EXPECT_EQ(error->errorDescription(), "kicked by another device");

    quorvel::QVError decryption(306, "decryption failed");
    error = qvsdk::errorWithCoreError(&decryption);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->errorDescription(), "decryption failed");

    quorvel::QVError blank(303);
    blank.mDescription.clear();  // the record fills defaults; an empty text must stay empty
    error = qvsdk::errorWithCoreError(&blank);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 303);
    EXPECT_EQ(error->errorDescription(), "");

    // The byte 0xff can't occur in UTF-8, and one such byte empties the whole description. The
    // error itself still arrives.
    quorvel::QVError garbled(300, "bad \xff text");
    error = qvsdk::errorWithCoreError(&garbled);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorDescription(), "");
}

TEST(QVError, OwnErrorsKeepTheirCode) {
    auto error = QVError::errorWithDescription("Token is illegal.", 104);
    EXPECT_EQ(error->code(), 104);
    // A core 9999 would read 1; an error built directly keeps it.
    EXPECT_EQ(QVError::errorWithDescription("x", 9999)->code(), 9999);
    error->setCode(5);
    error->setErrorDescription("changed");
    EXPECT_EQ(error->code(), 5);
    EXPECT_EQ(error->errorDescription(), "changed");
}

TEST(QVManager, WithoutCoreClientReportsLoggedOut) {
    auto manager = QVManager::init();
    EXPECT_EQ(manager->coreClient(), nullptr);
    EXPECT_FALSE(manager->_isLoggedIn());
    EXPECT_FALSE(manager->_isConnected());
    EXPECT_EQ(manager->sdkClient(), nullptr);
}
