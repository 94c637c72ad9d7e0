#pragma once
// A scripted chat server on a loopback port for tests of the chat link.
//
// It accepts connections, reads the client's frames with its own framing and cipher code
// (fake_chat_wire.h): inflates, unwraps the session key of a login with its RSA private key and
// deciphers payloads. It answers logins, unread queries, item sends and queue reads as scripted,
// pushes notices, items and STATISTIC verdicts, and can split, coalesce, delay, drop and corrupt
// the frames it writes.
//
// Frames to the client are enciphered while the connection has a session key and compressed
// after a login answer that offered zlib. Login answers are never enciphered or compressed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "redud.pb.h"

namespace quorvel::test {

// One frame the fake has read.
struct FakeReceivedFrame {
    int connection = 0;          // 1 for the first accepted connection, and so on
    int command = -1;            // REdud.Command; -1 when absent or the envelope did not parse
    quorvel::pb::REdud envelope; // as received (payload still transformed)
    bool compressed = false;
    int encryptType = 0;         // the envelope's first encrypt_type
    std::string sessionKey;      // a login's unwrapped session key (empty without encrypt_key)
    std::string body;            // the payload after inflating and deciphering
    std::string error;           // empty when the frame was read whole

    quorvel::pb::Provision provision() const;
    quorvel::pb::CommSyncUL syncUpload() const;
};

// The answer to one login.
struct FakeLoginReply {
    int statusCode = 0;              // Status.ErrorCode; -1: no status at all
    std::string reason;
    std::vector<std::pair<std::string, int>> redirects;  // host, port (-1: no port)
    int compressType = -1;           // first compress_type of the answer; -1: none
    std::string resource = "fake-resource";
    // For ENCRYPT_ENABLE and DECRYPT_FAILURE: the public key sent in encrypt_key (empty: the
    // fake's own key).
    std::string publicKey;
    bool silent = false;             // never answer
};

// The answer to one unread query.
struct FakeUnreadReply {
    int statusCode = -1;             // -1: no status
    std::vector<std::pair<std::string, int>> redirects;
    std::vector<std::pair<std::string, unsigned>> queues;  // queue user name, count
    bool silent = false;
};

enum class FakeCorruption {
    Payload,       // one payload byte flipped after enciphering/compressing
    Envelope,      // bytes that are no envelope, with a correct length
    HugeLength,    // a length of 0xfffffff0 followed by the frame
    EmptyFrame,    // a frame of length 0 instead
};

class FakeChatServer {
public:
    FakeChatServer();
    ~FakeChatServer();
    FakeChatServer(const FakeChatServer&) = delete;
    FakeChatServer& operator=(const FakeChatServer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    const std::string& publicKey() const;
    // The IV the fake enciphers with (the deployed server's); a test may set another.
    void setIv(const std::string& iv);

    // --- scripting the answers ---
    // Answers of the next logins, in order; after them `setDefaultLoginReply`'s (OK).
    void queueLoginReply(const FakeLoginReply& reply);
    void setDefaultLoginReply(const FakeLoginReply& reply);
    void queueUnreadReply(const FakeUnreadReply& reply);
    // Item sends (uploads with a meta) are answered with their meta id, a server id and this
    // status (-1: no status); `answerSends(false)` leaves them unanswered.
    void answerSends(bool answer, int statusCode = 0);
    // Items of a queue (by user name), read in pages of `pageSize`: key = position to read from,
    // `next_key` = the next position while items remain (0 on the last page), `is_last` on it.
    void addQueueItems(const std::string& queue, const std::vector<quorvel::pb::Meta>& metas);
    void setPageSize(int pageSize);

    // --- pushing ---
    void pushNotice(const std::string& queue);
    void pushSync(const quorvel::pb::CommSyncDL& download);
    // A queue download with one STATISTIC item carrying the operation.
    void pushStatistic(int operation);
    // Any envelope; payload as given (enciphered and compressed like every frame to the client).
    void pushEnvelope(const quorvel::pb::REdud& envelope);
    // Bytes as they are.
    void pushRaw(const std::string& bytes);

    // --- faults of the frames written to the client ---
    // Each frame goes out in `pieces` writes with a pause (nominal ms) between them.
    void setSplit(int pieces, int pauseMs);
    // A pause (nominal ms) before each frame.
    void setDelay(int delayMs);
    // The next `count` frames (of `command`, -1 any) are not written.
    void dropNext(int count, int command = -1);
    void corruptNext(FakeCorruption kind, int count = 1, int command = -1);
    // Frames are kept back until releaseFrames(), which writes them all in one write.
    void holdFrames();
    void releaseFrames();

    // --- connections and what was read ---
    int connectionCount() const;
    bool waitForConnections(int count, int timeoutMs);
    // Closes the current connection from the server side.
    void closeConnection();
    std::vector<FakeReceivedFrame> frames() const;
    // Waits until `count` frames of `command` (-1 any) have been read; true when they have.
    bool waitForFrames(int count, int command, int timeoutMs);
    // Frames written to the client so far (after faults, counting each frame once).
    int framesWritten() const;

private:
    struct Connection;
    struct FaultRule {
        int count;
        int command;
        bool drop;
        FakeCorruption corruption;
    };

    void acceptLoop();
    void readLoop(std::shared_ptr<Connection> connection);
    void handleFrame(Connection& connection, const std::string& bytes);
    void answerLogin(Connection& connection, const FakeReceivedFrame& frame);
    void answerUnread(Connection& connection);
    void answerSync(Connection& connection, const FakeReceivedFrame& frame);
    // Builds and writes an envelope around `body` to the connection.
    void sendCommand(Connection& connection, int command, const std::string& body);
    void sendEnvelope(Connection& connection, quorvel::pb::REdud envelope, bool transform);
    std::shared_ptr<Connection> current() const;

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::string iv_;
    std::deque<FakeLoginReply> loginReplies_;
    FakeLoginReply defaultLoginReply_;
    std::deque<FakeUnreadReply> unreadReplies_;
    bool answerSends_ = true;
    int sendStatus_ = 0;
    uint64_t nextServerId_ = 1000;
    std::map<std::string, std::vector<quorvel::pb::Meta>> queues_;
    int pageSize_ = 10;
    int splitPieces_ = 1;
    int splitPauseMs_ = 0;
    int delayMs_ = 0;
    std::vector<FaultRule> faults_;
    bool holding_ = false;
    std::string held_;
    int framesWritten_ = 0;
    std::vector<FakeReceivedFrame> frames_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> readers_;
};

}  // namespace quorvel::test
