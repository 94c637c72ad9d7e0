#include "tests/support/fake_dns_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvel::test {

namespace {

bool readExactly(int fd, char* out, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

std::string lengthPrefix(size_t n) {
    const uint32_t be = htonl(static_cast<uint32_t>(n));
    return std::string(reinterpret_cast<const char*>(&be), 4);
}

}  // namespace

FakeDnsResolver::FakeDnsResolver() {
    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0) return;
    int one = 1;
    ::setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(mListenFd, 16) != 0 ||
        ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(mWakePipe) != 0) {
        ::close(mListenFd);
        mListenFd = -1;
        return;
    }
    mPort = ntohs(addr.sin_port);
    mThread = std::thread([this] { serve(); });
}

FakeDnsResolver::~FakeDnsResolver() {
    mStop.store(true);
    if (mWakePipe[1] >= 0) {
        char c = 0;
        (void)!::write(mWakePipe[1], &c, 1);
    }
    if (mThread.joinable()) mThread.join();
    for (auto& w : mWorkers) {
        if (w.joinable()) w.join();
    }
    if (mListenFd >= 0) ::close(mListenFd);
    for (int fd : mWakePipe) {
        if (fd >= 0) ::close(fd);
    }
}

std::string FakeDnsResolver::answerFor(const std::string& document, const std::string& cmd, int status,
                                       const std::string& type) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("cmd");
    w.String(cmd.c_str());
    w.Key("status");
    w.Int(status);
    w.Key("payload");
    w.StartObject();
    w.Key("type");
    w.String(type.c_str());
    w.Key("body");
    w.String(document.c_str(), static_cast<rapidjson::SizeType>(document.size()));
    w.EndObject();
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

void FakeDnsResolver::setReply(Reply reply) {
    std::lock_guard<std::mutex> g(mMutex);
    mReplies.clear();
    mLastReply = std::move(reply);
}

void FakeDnsResolver::queueReply(Reply reply) {
    std::lock_guard<std::mutex> g(mMutex);
    mReplies.push_back(std::move(reply));
}

FakeDnsResolver::Reply FakeDnsResolver::nextReply() {
    std::lock_guard<std::mutex> g(mMutex);
    if (mReplies.empty()) return mLastReply;
    mLastReply = mReplies.front();
    mReplies.pop_front();
    return mLastReply;
}

std::vector<std::string> FakeDnsResolver::requests() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mRequests;
}

std::vector<uint32_t> FakeDnsResolver::announcedLengths() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mLengths;
}

void FakeDnsResolver::serve() {
    while (!mStop.load()) {
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        mConnections.fetch_add(1);
        mWorkers.emplace_back([this, fd] { handle(fd); });
    }
}

void FakeDnsResolver::handle(int fd) {
    char prefix[4];
    if (readExactly(fd, prefix, 4, 5000)) {
        uint32_t be;
        std::memcpy(&be, prefix, 4);
        const uint32_t n = ntohl(be);
        std::string body(n < (1u << 20) ? n : 0, '\0');
        if (readExactly(fd, body.data(), body.size(), 5000)) {
            {
                std::lock_guard<std::mutex> g(mMutex);
                mLengths.push_back(n);
                mRequests.push_back(body);
            }
            Reply reply = nextReply();
            switch (reply.mode) {
            case Mode::Answer:
                writeAll(fd, lengthPrefix(reply.payload.size()) + reply.payload);
                break;
            case Mode::Split: {
                const size_t half = reply.payload.size() / 2;
                writeAll(fd, lengthPrefix(reply.payload.size()) + reply.payload.substr(0, half));
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                writeAll(fd, reply.payload.substr(half));
                break;
            }
            case Mode::CloseAtOnce:
                break;
            case Mode::Silent: {
                pollfd p[2] = {{fd, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
                ::poll(p, 2, 10000);
                break;
            }
            }
        }
    }
    // Let the client read what was written before the connection goes.
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    ::close(fd);
}

}  // namespace quorvel::test
