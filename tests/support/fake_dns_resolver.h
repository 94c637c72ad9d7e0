#pragma once
// A TCP resolver on the loopback interface: reads one length-prefixed request
// per connection and answers it the way the test chose (a good answer, a bad
// "cmd" or "status", an answer split over two writes, one larger than a single
// receive, silence, or closing the connection).

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

class FakeDnsResolver {
public:
    enum class Mode {
        Answer,      // the answer in one write, after its 4-byte length
        Split,       // length and first half, a pause, then the rest
        CloseAtOnce, // close the connection without answering
        Silent,      // keep the connection open and answer nothing
    };

    struct Reply {
        Mode mode = Mode::Answer;
        std::string payload;  // bytes after the length prefix
    };

    FakeDnsResolver();
    ~FakeDnsResolver();
    FakeDnsResolver(const FakeDnsResolver&) = delete;
    FakeDnsResolver& operator=(const FakeDnsResolver&) = delete;

    int port() const { return mPort; }
    bool ok() const { return mListenFd >= 0; }

    // The usual answer: {"cmd":"dns","status":200,"payload":{"type":"json","body":<document>}}.
    static std::string answerFor(const std::string& document, const std::string& cmd = "dns", int status = 200,
                                 const std::string& type = "json");

    // Replies are used one per connection; the last one stays for later connections.
    void setReply(Reply reply);
    void queueReply(Reply reply);

    // Requests received so far (the bytes after each length prefix), and the
    // length prefixes as sent.
    std::vector<std::string> requests() const;
    std::vector<uint32_t> announcedLengths() const;
    int connections() const { return mConnections.load(); }

private:
    void serve();
    void handle(int fd);
    Reply nextReply();

    int mListenFd = -1;
    int mPort = 0;
    int mWakePipe[2] = {-1, -1};
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    mutable std::mutex mMutex;
    std::deque<Reply> mReplies;
    Reply mLastReply;
    std::vector<std::string> mRequests;
    std::vector<uint32_t> mLengths;
    std::vector<std::thread> mWorkers;
    std::thread mThread;
};

}  // namespace quorvel::test
