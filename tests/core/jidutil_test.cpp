#include "src/core/qvjidutil.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(JidUtilTest, TextFromParts) {
    EXPECT_EQ(QVJidUtil::jidFromUserId("u", "k", "d"), "k_u@d");
    EXPECT_EQ(QVJidUtil::jidFromUserId("u", "k", "d", "r"), "k_u@d/r");
}

TEST(JidUtilTest, UserIdFromAddress) {
    struct Case {
        const char *address, *appKey, *expected;
    };
    const Case cases[] = {
        {"k_u@d/r", "k", "u"},
        {"k_u@d/r", "z", "k_u"},        // key not found: everything before "@"
        {"k_u", "k", "u"},              // no "@": up to the end
        {"", "k", ""},
        {"k_u@d", "", "k_u@d"},         // empty key: unchanged
        {"xk_u@d", "k", "u"},           // the key is found anywhere, not only at the start
        {"kk_u@d", "k", "_u"},          // ... at its first occurrence
        {"k", "k", ""},                 // nothing after the key
        {"k_", "k", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QVJidUtil::userIdFromjid(c.address, c.appKey), c.expected) << c.address << " / " << c.appKey;
    }
}

TEST(JidUtilTest, AddressFromText) {
    struct Case {
        const char *address, *appKey, *domain;
        const char *user, *key, *dom, *resource;
    };
    const Case cases[] = {
        {"k_u@d/r", "k", "", "u", "k", "d", "r"},
        {"k_u@d/r", "k", "e", "u", "k", "e", "r"},   // the domain argument wins
        {"k_u@d/r", "", "", "k_u", "", "d", "r"},    // empty key: the user name keeps it
        {"k_u@d/r", "z", "", "k_u", "", "d", "r"},   // key not found
        {"k_u@d/r/s", "k", "", "u", "k", "d", "r/s"},  // resource after the first "/"
        {"u", "k", "", "u", "", "", ""},
        {"u", "k", "e", "u", "", "e", ""},
        {"xk_u@d", "k", "", "u", "k", "d", ""},      // key found in the middle
    };
    for (const Case& c : cases) {
        protocol::JID jid = QVJidUtil::jidFromFullString(c.address, c.appKey, c.domain);
        EXPECT_EQ(jid.userName(), c.user) << c.address;
        EXPECT_EQ(jid.appkey(), c.key) << c.address;
        EXPECT_EQ(jid.domain(), c.dom) << c.address;
        EXPECT_EQ(jid.clientResource(), c.resource) << c.address;
    }
}

TEST(JidUtilTest, NothingLeftForTheUserNameGivesAnEmptyAddress) {
    for (const char* address : {"", "k_@d/r", "@d", "/r", "k"}) {
        protocol::JID jid = QVJidUtil::jidFromFullString(address, "k", "e");
        EXPECT_EQ(jid.pb().SerializeAsString(), "") << address;
        EXPECT_EQ(jid.full(), "") << address;
    }
}

TEST(JidUtilTest, RoundTripWithTextForm) {
    const std::string text = QVJidUtil::jidFromUserId("alice", "org#app", "chat.example", "mobile");
    protocol::JID jid = QVJidUtil::jidFromFullString(text, "org#app", "");
    EXPECT_EQ(jid.full(), text);
    EXPECT_EQ(QVJidUtil::userIdFromjid(text, "org#app"), "alice");
}

}  // namespace
}  // namespace quorvel
