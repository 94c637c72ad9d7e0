/*
 * Runs a scripted exchange between two chat clients and turns their asynchronous callbacks into
 * blocking checks. Delegate callbacks append a line of text and its message to a ChatPrinter log,
 * and the script waits by searching that log for a phrase. Done does the same for a single
 * completion, giving true only for an answer without error. Delegates are added before the first
 * send and removed at the end on success and failure alike, and a failed part makes the result
 * false.
 */
#pragma once
// The messaging step of client_api: alice sends bob a text and a picture through the public chat
// manager, bob downloads the picture and sends a read receipt, and both print the chat events
// their delegates receive.

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/ChatManager/QVChatManager.h"
#include "api/Helper/Util/QVImageUtil.h"
#include "api/QVClient.h"

namespace chat_step {

// The flush makes each line appear at once even when stdout is a pipe or a file.
inline void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// The waits below search for these words, as in "received picture" or "received text", so a change
// of wording here must be made there too. A message without a body fails the cast and keeps type
// 0.
inline std::string describe(const std::shared_ptr<QVMessage>& message) {
    if (!message) return "(no message)";
    auto body = message->body();
    const int type = body ? body->type() : 0;
    if (auto text = std::dynamic_pointer_cast<QVTextMessageBody>(body)) return "text \"" + text->text() + "\"";
    if (type == QVMessageBodyTypeImage) return "picture";
    return "message of type " + std::to_string(type);
}

// Prints one user's chat events and keeps the received messages, so the step can wait for one.
class ChatPrinter : public QVChatManagerDelegate {
public:
    explicit ChatPrinter(std::string user) : user_(std::move(user)) {}

    // Each message of a batch becomes an event of its own, so a wait can return exactly the one it
    // looks for.
    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) print("received " + describe(m) + " from " + m->from(), m);
    }
    void messageStatusDidChange(const std::shared_ptr<QVMessage>& m, const std::shared_ptr<QVError>& e) override {
        print("status of " + describe(m) + ": " + std::to_string(m->status()) + (e ? " (" + e->errorDescription() + ")" : ""),
              m);
    }
    // The text is the same for every change of a given message, so a waiter tells changes apart
    // only by counting them.
    void messageAttachmentStatusDidChange(const std::shared_ptr<QVMessage>& m, const std::shared_ptr<QVError>&) override {
        print("attachment of " + describe(m) + " changed", m);
    }
    void messagesDidRead(const MessageList& messages) override {
        for (const auto& m : messages) print("read by the peer: " + describe(m), m);
    }
    void messagesDidDeliver(const MessageList& messages) override {
        for (const auto& m : messages) print("delivered: " + describe(m), m);
    }
    // This event carries no message: waitFor would return null for it even when the text matches.
    void conversationListDidUpdate(const ConversationList& conversations) override {
        print(std::to_string(conversations.size()) + " conversation(s) updated", nullptr);
    }

    // Waits (up to 20 s) until `count` events contain `what`.
    bool waitForCount(const std::string& what, int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The whole log is counted, not just what arrives during the call: with two matches
        // already stored, a count of 2 returns at once. An event counts once however often it
        // contains the phrase.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            int seen = 0;
            for (const auto& event : events_) seen += event.first.find(what) != std::string::npos ? 1 : 0;
            return seen >= count;
        });
    }
    // Waits (up to 20 s) for an event whose text contains `what`; the message it carried.
    std::shared_ptr<QVMessage> waitFor(const std::string& what) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::shared_ptr<QVMessage> found;
        // The search starts at the oldest event, so the first match wins and one that came before
        // the call is found too. The comma expression stores the message and then returns true;
        // after a timeout the result stays null.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& [text, message] : events_) {
                if (text.find(what) != std::string::npos) return found = message, true;
            }
            return false;
        });
        return found;
    }

private:
    // The line is printed before the event is stored, so it is on the output before a waiter can
    // react to it. The user name goes only to the output; waits match the text without it.
    void print(const std::string& text, std::shared_ptr<QVMessage> message) {
        say(user_ + ": " + text);
        std::lock_guard<std::mutex> g(mutex_);
        events_.emplace_back(text, std::move(message));
        changed_.notify_all();
    }
    std::string user_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ and only ever appended to, so a later wait can still find an earlier
    // event.
    std::vector<std::pair<std::string, std::shared_ptr<QVMessage>>> events_;
};

// One completion: waits for it and reports its error.
class Done {
public:
    // The flag is set under the mutex and stays set, so an answer that arrives before wait() is
    // called is not lost. A null error means success.
    IQVChatManager::MessageCompletion completion() {
        return [this](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> error) {
            std::lock_guard<std::mutex> g(mutex_);
            done_ = true;
            error_ = std::move(error);
            changed_.notify_all();
        };
    }
    // False covers both a timeout and a reported error; the printed line tells them apart.
    bool wait(const std::string& step) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool done = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
        say(step + ": " + (!done ? "no answer" : error_ ? "failed, " + error_->errorDescription() : "ok"));
        return done && !error_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::shared_ptr<QVError> error_;
};

// A file that cannot be opened gives an empty string. Binary mode keeps the picture bytes
// unchanged.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A colourful 640 x 480 picture as JPEG bytes (written once to `scratch`).
inline std::vector<uint8_t> pictureBytes(const std::string& scratch) {
    auto image = QVImage::imageWithSize(640, 480);
    if (!image) return {};
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            // Four bytes per pixel, row by row: at width 640, x = 1 and y = 2 start at (2 * 640 +
            // 1) * 4 = 5124.
            uint8_t* p = &image->rgba[(static_cast<size_t>(y) * image->width + x) * 4];
            // Red grows from left to right and green from top to bottom: at width 640, x = 320
            // gives 81600 / 640 = 127.
            p[0] = static_cast<uint8_t>(x * 255 / image->width);
            p[1] = static_cast<uint8_t>(y * 255 / image->height);
            p[2] = 128;
            p[3] = 255;
        }
    }
    // The encoder writes to a file, so the bytes are read back and the file removed; a failed
    // encoding gives an empty vector.
    if (!QVImageUtil::compressImage(image, scratch, 0.99)) return {};
    const std::string bytes = readAll(scratch);
    std::filesystem::remove(scratch);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A text alice sends to a group both users are in; bob's delegate receives it.
inline bool groupText(const std::shared_ptr<QVClient>& alice, const std::shared_ptr<QVClient>& bob,
                      const std::string& groupId) {
    auto bobChat = bob->chatManager();
    auto bobPrinter = std::make_shared<ChatPrinter>("bob");
    bobChat->addDelegate(bobPrinter);
    auto text = QVMessage::initWithConversationID(groupId, "alice", groupId,
                                                  QVTextMessageBody::initWithText("Hello group"), std::nullopt);
    // The group id stands in both the conversation and the receiver position; the chat type has to
    // be set before the send.
    text->setChatType(CHAT_TYPE_GROUP_CHAT);
    Done sent;
    alice->chatManager()->sendMessage(text, nullptr, sent.completion());
    bool ok = sent.wait("alice sends a text to the group");
    // A failed send skips this wait of up to 20 s. The phrase includes the sender, so only alice's
    // text matches.
    ok = ok && bobPrinter->waitFor("received text \"Hello group\" from alice") != nullptr;
    bobChat->removeDelegate(bobPrinter);
    return ok;
}

// The whole step; false when one part failed.
inline bool run(const std::shared_ptr<QVClient>& alice, const std::shared_ptr<QVClient>& bob, const std::string& folder) {
    auto aliceChat = alice->chatManager();
    auto bobChat = bob->chatManager();
    auto alicePrinter = std::make_shared<ChatPrinter>("alice");
    auto bobPrinter = std::make_shared<ChatPrinter>("bob");
    aliceChat->addDelegate(alicePrinter);
    bobChat->addDelegate(bobPrinter);

    auto text = QVMessage::initWithConversationID("bob", "alice", "bob", QVTextMessageBody::initWithText("Hello bob"),
                                                  std::nullopt);
    Done textSent;
    aliceChat->sendMessage(text, nullptr, textSent.completion());
    bool ok = textSent.wait("alice sends a text");

    auto picture = QVImageMessageBody::initWithData(pictureBytes(folder + "/picture.jpg"));
    auto image = QVMessage::initWithConversationID("bob", "alice", "bob", picture, std::nullopt);
    Done imageSent;
    int progress = 0;
    aliceChat->sendMessage(image, [&progress](int) { ++progress; }, imageSent.completion());
    // The wait stands before ok in the expression, so the picture's outcome is awaited and printed
    // even when the text failed.
    ok = imageSent.wait("alice sends a picture") && ok;
    say("alice: the picture went out from " + picture->localPath() + " (" + std::to_string(picture->fileLength()) +
        " bytes, " + std::to_string(static_cast<int>(picture->size().width)) + " x " +
        std::to_string(static_cast<int>(picture->size().height)) + "), " + std::to_string(progress) +
        " progress report(s)");

    // The message bob's own client delivered is needed here, since the download and its local path
    // belong to his copy.
    auto received = ok ? bobPrinter->waitFor("received picture") : nullptr;
    ok = ok && received != nullptr;
    if (ok) {
        // The thumbnail bob's client fetched on its own comes first: the outcome of a download
        // goes to the completion the message carries at that moment.
        ok = bobPrinter->waitForCount("attachment of picture changed", 2);
    }
    if (ok) {
        Done downloaded;
        bobChat->downloadMessageAttachment(received, nullptr, downloaded.completion());
        ok = downloaded.wait("bob downloads the picture");
        auto body = std::dynamic_pointer_cast<QVImageMessageBody>(received->body());
        // Compares the full contents of the two local files, so a picture of equal size but
        // different bytes fails the step.
        const bool same = body && readAll(body->localPath()) == readAll(picture->localPath());
        say(std::string("bob: the downloaded picture is ") + (same ? "the one sent" : "NOT the one sent"));
        ok = ok && same;
    }
    // The text arrived before the picture steps and is still in bob's log, so this normally
    // returns without waiting.
    auto receivedText = ok ? bobPrinter->waitFor("received text") : nullptr;
    if (receivedText) {
        Done acked;
        bobChat->sendMessageReadAck(receivedText, acked.completion());
        // Two things must hold: bob's receipt is accepted without error, and alice's delegate then
        // reports the read.
        ok = acked.wait("bob sends a read receipt for the text") && alicePrinter->waitFor("read by the peer") != nullptr &&
             ok;
    } else {
        // Reached when an earlier part failed or when bob's log shows no text in time.
        ok = false;
    }
    aliceChat->removeDelegate(alicePrinter);
    bobChat->removeDelegate(bobPrinter);
    return ok;
}

}  // namespace chat_step
