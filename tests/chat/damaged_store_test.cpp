// A user whose store file is damaged: a login over it fails with the store's own error and leaves
// the file as it is.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/chat/chat_link_util.h"

namespace quorvel::test {
namespace {

TEST(DamagedStore, ALoginOverAFileThatIsNoDatabaseFailsWithTheStoresErrorAndKeepsTheFile) {
    auto server = startChatServer();
    ASSERT_TRUE(server->createAccount(kChatApp, "alice", "a-pw"));
    ChatDevice device(*server, "uuid-a");
    ASSERT_EQ(device.client->login("alice", "a-pw")->mErrorCode, 0);
    device.client->logout();
    const std::string file = device.databaseFile("alice");
    ASSERT_FALSE(file.empty());
    std::mt19937 random(11);
    std::string noise(16384, '\0');
    for (char& c : noise) c = static_cast<char>(random() & 0xff);
    ASSERT_TRUE(writeFile(file, noise));

    const struct {
        const char* name;
        std::function<std::shared_ptr<QVError>()> login;
    } logins[] = {
        {"password login", [&] { return device.client->login("alice", "a-pw"); }},
        {"automatic login", [&] { return device.client->autoLogin("alice", "a-pw", false); }},
    };
    for (const auto& login : logins) {
        SCOPED_TRACE(login.name);
        auto error = login.login();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->mErrorCode, QVError::DATABASE_ERROR);
        EXPECT_NE(error->mDescription.find("file is not a database"), std::string::npos) << error->mDescription;
        EXPECT_FALSE(device.client->isLoggedIn());
        EXPECT_TRUE(readFile(file) == noise);
    }
    // Nothing else stands in the way: without the damaged file the user logs in again.
    ASSERT_TRUE(std::filesystem::remove(file));
    EXPECT_EQ(device.client->login("alice", "a-pw")->mErrorCode, 0);
}

}  // namespace
}  // namespace quorvel::test
