// File upload through the HTTP client to a local server that discards what it receives.
//
// An upload streams the file: the process's peak resident size ("max_rss_MiB") stays about the
// same whether the file has 1 MiB or 256 MiB.

#include "src/http/qvhttprequest.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Accepts connections one after another, reads each request to the end of its Content-Length,
// then answers 200 with an empty body.
class DiscardServer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back. The socket already listens before the thread starts, so url() works as soon as the
    // constructor returns.
    DiscardServer() {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(mFd, 8);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    // The descriptor is closed only after the join, because serve() still polls and accepts on it
    // until it sees the flag.
    ~DiscardServer() {
        mStop.store(true);
        ::shutdown(mFd, SHUT_RDWR);
        mThread.join();
        ::close(mFd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/upload"; }

private:
    void serve() {
        while (!mStop.load()) {
            pollfd p{mFd, POLLIN, 0};
            // The 100 ms limit makes an idle loop return to the mStop check even when no client
            // connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buffer[1 << 16];
            // Negative means the end of the headers has not been seen yet; from then on it holds
            // the body bytes still to come.
            long long remaining = -1;
            for (;;) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                if (remaining < 0) {
                    head.append(buffer, static_cast<size_t>(n));
                    const size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    const size_t cl = head.find("Content-Length: ");
                    // 16 is the length of "Content-Length: "; a request without that header counts
                    // as having no body.
                    const long long length = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 16);
                    // Body bytes that arrived along with the headers are taken off: with 200 bytes
                    // in head, end at 150 and a length of 1000, 46 are already here and 954
                    // remain.
                    remaining = length - static_cast<long long>(head.size() - end - 4);
                } else {
                    remaining -= n;
                }
                if (remaining <= 0) break;
            }
            // The array's terminating NUL is left out of the send by the "- 1".
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Linux reports ru_maxrss in KiB, hence the single division. It is a peak for the whole process
// and never falls.
double maxRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_UploadFile(benchmark::State& state) {
    // Static, so one server and its port serve all runs of this benchmark until the program exits.
    static DiscardServer server;
    const long long size = state.range(0) * 1024 * 1024;
    char path[] = "/tmp/lumatrine-upload-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {  // sparse: reads as zeros without using the disk
        state.SkipWithError("cannot make the file");
        return;
    }
    ::close(fd);
    for (auto _ : state) {
        quorvel::QVHttpRequest request(server.url(), quorvel::QVVector<std::string>(), path, "bench.bin", 300);
        std::string response;
        if (request.upload(response) != 200) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    ::unlink(path);
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["max_rss_MiB"] = maxRssMiB();
}
// The small size goes first: after the 256 MiB run, the peak could no longer show what 1 MiB
// needed.
BENCHMARK(BM_UploadFile)->Arg(1)->Arg(256)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
