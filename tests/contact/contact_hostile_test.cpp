// Contact operations the server re-sends from the user's other devices, and listener removal
// while that listener's callback runs.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/contact/contact_test_env.h"

namespace quorvel::test {
namespace {

using Names = std::vector<std::string>;

TEST(ContactHostile, AnOperationOfAnotherDeviceThatArrivesTwiceKeepsOneEntry) {
    auto server = startContactServer();
    ContactDevice alice(*server, "uuid-a", "alice");
    QVError error;
    ASSERT_TRUE(alice.contacts().allContacts(error).empty());
    ASSERT_TRUE(alice.contacts().blacklist(error).empty());
    for (int i = 0; i < 2; ++i) {
        alice.contacts().handleMultiDevicesContactEvent(protocol::ACCEPT, "bob", "");
        alice.contacts().handleMultiDevicesContactEvent(protocol::BAN, "carol", "");
    }
    EXPECT_EQ(alice.contacts().allContacts(error), Names{"bob"});
    EXPECT_EQ(alice.contacts().blacklist(error), Names{"carol"});
}

// Blocks in its first callback until `gate` opens.
class BlockingContactListener : public QVContactListener {
public:
    void onContactInvited(const std::string&, std::string&) override {
        entered.set_value();
        gate.get_future().wait();
        finished = true;
    }
    std::promise<void> entered;
    std::promise<void> gate;
    std::atomic<bool> finished{false};
};

TEST(ContactHostile, RemoveListenerWaitsForThatListenersRunningCallback) {
    auto server = startContactServer();
    ContactDevice alice(*server, "uuid-a", "alice");
    ContactDevice bob(*server, "uuid-b", "bob");
    BlockingContactListener listener;
    alice.contacts().registerContactListener(&listener);
    QVError error;
    bob.contacts().inviteContact("alice", "hi", error);
    ASSERT_EQ(error.mErrorCode, 0);
    listener.entered.get_future().wait();
    auto removal = std::async(std::launch::async, [&] {
        alice.contacts().removeContactListener(&listener);
        return listener.finished.load();
    });
    // Gives a removal that does not wait the chance to return early; one that waits cannot.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    listener.gate.set_value();
    EXPECT_TRUE(removal.get()) << "removeContactListener returned while the callback still ran";
}

}  // namespace
}  // namespace quorvel::test
