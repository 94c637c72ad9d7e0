// An application relaunched on the same device: alice's first process and its relaunch are two
// processes of this program in turn (the disabled test below), both started as if at the same
// second mod 16 (a relaunch a multiple of 16 s later), against the local server; bob is this
// test. Each process's call must ring at bob and its read receipt must reach him: a server that
// drops re-sent item ids must never take the new process's items for the old one's.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/Call/CallManager/QVCallManager.h"
#include "api/ChatManager/QVChatManager.h"
#include "api/ChatManager/QVMessage.h"
#include "api/ChatManager/QVMessageBody.h"
#include "api/QVClient.h"
#include "platform/dispatch.h"
#include "protocol/meta.h"
#include "tests/api/client_fixture.h"
#include "tests/api/peer_process.h"

namespace relaunche2e {

constexpr int64_t kRelaunchWaitMs = 60000;  // generous: every wait ends at its event
// Both processes take their item-id base from this second, as a relaunch 16 s later would.
constexpr long long kRelaunchStartSecond = 1765000000;

// What a user's delegates hear, as "name id" texts.
class Heard : public QVCallManagerDelegate, public QVChatManagerDelegate {
public:
    void callDidReceive(std::shared_ptr<QVCallSession>) override { note("callDidReceive"); }
    void callDidEnd(std::shared_ptr<QVCallSession>, int reason, std::shared_ptr<QVError>) override {
        note("callDidEnd " + std::to_string(reason));
    }
    void messagesDidReceive(const QVChatManagerDelegate::MessageList& messages) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : messages) {
            if (!m) continue;
            received_.push_back(m);
            events_.push_back("messagesDidReceive " + m->messageId());
        }
    }
    void messagesDidRead(const QVChatManagerDelegate::MessageList& messages) override {
        for (const auto& m : messages) {
            if (m) note("messagesDidRead " + m->messageId());
        }
    }

    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }
    std::shared_ptr<QVMessage> firstReceived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.empty() ? nullptr : received_.front();
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& e : events_) out += e + "; ";
        return out;
    }

private:
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::shared_ptr<QVMessage>> received_;
};

class RelaunchE2E : public clienttest::ClientFixture {};

TEST_F(RelaunchE2E, ARelaunchedCallerRingsAndItsReadReceiptArrives) {
    using clienttest::eventually;
    using clienttest::writeNote;
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    auto heard = std::make_shared<Heard>();
    auto calls = client->callManager();
    auto chat = client->chatManager();
    ASSERT_TRUE(calls && chat);
    calls->addDelegate(heard, quorvel::platform::DispatchQueue::createSerial("test.relaunch.bob.calls"));
    chat->addDelegate(heard, quorvel::platform::DispatchQueue::createSerial("test.relaunch.bob.chat"));

    // One device of alice's: both processes share its work folder and stored state.
    const std::string device = work.path() + "/alice-device";
    std::filesystem::create_directories(device);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the first process" : "the relaunched process");
        // A message from bob waits for alice's process, which sends its read receipt.
        auto message = QVMessage::initWithConversationID(
            "alice", "bob", "alice", QVTextMessageBody::initWithText("run " + std::to_string(run)), std::nullopt);
        std::promise<std::shared_ptr<QVError>> sent;
        chat->sendMessage(message, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) { sent.set_value(e); });
        ASSERT_EQ(sent.get_future().get(), nullptr);
        const std::string read = "messagesDidRead " + message->messageId();

        const std::string signal = work.path() + "/relaunch-" + std::to_string(run);
        auto environment = clienttest::peerServerEnvironment(*server);
        environment.push_back("LUMATRINE_RELAUNCH_SIGNAL=" + signal);
        environment.push_back("LUMATRINE_RELAUNCH_DEVICE=" + device);
        clienttest::PeerProcess alice("RelaunchE2EPeer.DISABLED_AliceCallsBobAndReadsHisMessage", environment);
        ASSERT_TRUE(alice.started());

        const size_t rings = static_cast<size_t>(run) + 1;
        ASSERT_TRUE(eventually([&] { return heard->count("callDidReceive") == rings; }, kRelaunchWaitMs))
            << "alice's call did not ring at bob: " << heard->all();
        writeNote(signal + "-rang", "1");
        ASSERT_TRUE(eventually([&] { return heard->count("callDidEnd 0") == rings; }, kRelaunchWaitMs)) << heard->all();
        EXPECT_TRUE(eventually([&] { return heard->count(read) == 1; }, kRelaunchWaitMs))
            << "alice's read receipt did not reach bob: " << heard->all();
        writeNote(signal + "-read", "1");
        EXPECT_TRUE(alice.exitedCleanly()) << "alice's side failed, status " << alice.status() << " (its output is above)";
        ASSERT_TRUE(server->waitForDevices(clienttest::kApp, "alice", 0, kRelaunchWaitMs));
    }
}

// Alice's side, one process of hers: she reads bob's message, calls him until he has heard it
// ring, hangs up, sends her read receipt and waits until bob has it.
TEST(RelaunchE2EPeer, DISABLED_AliceCallsBobAndReadsHisMessage) {
    using clienttest::eventually;
    using clienttest::readNote;
    const char* signalText = std::getenv("LUMATRINE_RELAUNCH_SIGNAL");
    const char* device = std::getenv("LUMATRINE_RELAUNCH_DEVICE");
    ASSERT_TRUE(signalText && device);
    const std::string signal = signalText;
    // Before any id is handed out.
    quorvel::protocol::Meta::setIdStartInstant(kRelaunchStartSecond);
    auto client = clienttest::startPeerClient(device);
    ASSERT_TRUE(client) << "alice's client did not start";
    auto calls = client->callManager();
    auto chat = client->chatManager();
    ASSERT_TRUE(calls && chat);
    auto heard = std::make_shared<Heard>();
    chat->addDelegate(heard, quorvel::platform::DispatchQueue::createSerial("test.relaunch.alice.chat"));
    ASSERT_EQ(client->loginWithUsernamePassword("alice", clienttest::kPassword), nullptr);
    ASSERT_TRUE(eventually([&] { return heard->firstReceived() != nullptr; }, kRelaunchWaitMs)) << heard->all();
    auto message = heard->firstReceived();

    std::promise<std::pair<std::shared_ptr<QVCallSession>, std::shared_ptr<QVError>>> started;
    calls->startCall(0, "bob", "", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
        started.set_value({std::move(s), std::move(e)});
    });
    auto [session, error] = started.get_future().get();
    ASSERT_FALSE(error) << error->code();
    ASSERT_TRUE(session);
    const bool rang = eventually([&] { return !readNote(signal + "-rang").empty(); }, kRelaunchWaitMs);
    EXPECT_EQ(calls->endCall(session->callId(), 0), nullptr);
    ASSERT_TRUE(rang) << "bob never heard the call ring";

    std::promise<std::shared_ptr<QVError>> acked;
    chat->sendMessageReadAck(message, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) { acked.set_value(e); });
    EXPECT_EQ(acked.get_future().get(), nullptr);
    EXPECT_TRUE(eventually([&] { return !readNote(signal + "-read").empty(); }, kRelaunchWaitMs))
        << "bob never had the read receipt";
    EXPECT_EQ(client->logout(false), nullptr);
}

}  // namespace relaunche2e
