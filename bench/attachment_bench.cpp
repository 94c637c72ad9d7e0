// Attachment upload and download through the chat manager against the in-process local server,
// beside the curl program moving the same file to and from the same server.
//
// For a 10 MB and then a 100 MB file: the upload is timed from sendMessage (a file message) to
// its success report, the download is downloadAttachments of the received message; curl uploads
// the file as the same multipart form and downloads it with the same headers. Throughputs in
// MB/s, ratios ours / curl (target: at least 0.5), and the process's peak resident size after
// each size (target: the same for both sizes; curl runs as its own process and is not counted).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "bench/chat_bench_util.h"
#include "src/core/qvconfigmanager.h"
#include "src/message/qvfilemessagebody.h"

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

namespace {

double maxRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool makeFile(const std::string& path, size_t size) {
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 16);
    std::ofstream out(path, std::ios::binary);
    size_t left = size;
    while (left > 0) {
        for (auto& v : block) v = random();
        const size_t n = std::min(left, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    return static_cast<bool>(out);
}

// A curl configuration file (0600) with the headers, so that no secret stands on a command line.
std::string curlConfig(const std::string& folder, const std::vector<std::string>& headers) {
    const std::string path = folder + "/curl.cfg";
    {
        std::ofstream out(path);
        for (const auto& h : headers) out << "header = \"" << h << "\"\n";
    }
    ::chmod(path.c_str(), 0600);
    return path;
}

// Runs a shell command and returns its wall time in seconds, or a negative value when it failed.
double timed(const std::string& command) {
    const auto start = SteadyClock::now();
    const int rc = std::system(command.c_str());
    const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
    return rc == 0 ? elapsed.count() : -1;
}

void BM_AttachmentTransfer(benchmark::State& state) {
    auto users = std::make_unique<bench::TwoUsers>();
    if (!users->ok) {
        state.SkipWithError("the users did not log in");
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0)) * 1000 * 1000;
    const double mb = static_cast<double>(size) / 1e6;
    const std::string folder = users->folder;
    const std::string source = folder + "/source.bin";
    if (!makeFile(source, size)) {
        state.SkipWithError("cannot make the file");
        return;
    }
    auto aliceConfig = users->alice().client->impl()->getConfigManager();
    auto bobConfig = users->bob().client->impl()->getConfigManager();
    const std::string uploadUrl = users->server->restUrl() + "/bench/chat/chatfiles";
    for (auto _ : state) {
        // Ours: upload inside a send.
        auto body = std::make_shared<QVFileMessageBody>(source, QVMessageBody::FILE);
        auto m = QVMessage::createSendMessage("", "bob", body, QVMessage::CHAT_TYPE_CHAT);
        bench::Outcome sent;
        m->setCallback(sent.callback());
        auto start = SteadyClock::now();
        users->alice().chat().sendMessage(m);
        const auto sendCode = sent.wait();
        const std::chrono::duration<double> up = SteadyClock::now() - start;
        if (!sendCode || *sendCode != 0) {
            state.SkipWithError("the send failed");
            break;
        }
        // Ours: download of the received message.
        auto received = std::make_shared<QVFileMessageBody>(QVMessageBody::FILE);
        received->setRemotePath(body->remotePath());
        received->setSecretKey(body->secretKey());
        received->setDisplayName("source.bin");
        auto r = QVMessage::createReceiveMessage("alice", "bob", received, QVMessage::CHAT_TYPE_CHAT, "");
        users->bob().chat().updateMessageLocalPath(r);
        start = SteadyClock::now();
        users->bob().chat().downloadAttachments(r, false, false);
        const std::chrono::duration<double> down = SteadyClock::now() - start;
        if (received->downloadStatus() != QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED) {
            state.SkipWithError("the download failed");
            break;
        }
        std::remove(received->localPath().c_str());

        // curl, same file, same server, same headers.
        const std::string upConfig =
            curlConfig(folder, {"Authorization: " + aliceConfig->restToken(false), "restrict-access: true"});
        const double curlUp = timed("curl -sS -f -o /dev/null -K " + upConfig + " -F 'file=@" + source +
                                    ";filename=source.bin' " + uploadUrl);
        const std::string downConfig = curlConfig(
            folder, {"Authorization: " + bobConfig->restToken(false), "share-secret: " + body->secretKey()});
        const std::string target = folder + "/curl-download.bin";
        const double curlDown = timed("curl -sS -f -o " + target + " -K " + downConfig + " " + body->remotePath());
        std::remove(upConfig.c_str());
        std::remove(downConfig.c_str());
        std::remove(target.c_str());
        if (curlUp < 0 || curlDown < 0) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(up.count() + down.count());
        state.counters["up_MBps"] = mb / up.count();
        state.counters["curl_up_MBps"] = mb / curlUp;
        state.counters["up_ratio"] = curlUp / up.count();
        state.counters["down_MBps"] = mb / down.count();
        state.counters["curl_down_MBps"] = mb / curlDown;
        state.counters["down_ratio"] = curlDown / down.count();
    }
    std::remove(source.c_str());
    state.counters["max_rss_MiB"] = maxRssMiB();
}
BENCHMARK(BM_AttachmentTransfer)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
