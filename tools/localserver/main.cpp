// lumatrine-localserver: the local server as a program. Runs until SIGINT or SIGTERM.
//
//   lumatrine-localserver [--host ADDRESS] [--http-port N] [--chat-port N] [--advertise HOST]
//                         [--encrypt] [--compress] [--max-devices N] [--page-size N] [--queue-items N]
//                         [--account ORG#APP:USER:PASSWORD]... [--port-file PATH]
//                         [--canned-sdp] [--virtual-member NAME]...
//                         [--delay-answers OP:MS]...
//
// The conference endpoint answers with real peer connections of our engine unless --canned-sdp
// asks for the canned answers of signalling-only runs. --virtual-member puts a member into the
// first conference created (over REST or the chat link; conference ids are random) that publishes
// a synthetic pattern with its frame counter and a 1 kHz tone.
// --delay-answers holds the conference endpoint's answers to requests of one op (200 the enter,
// 102 a publication or subscription) back for a while, as a slow or distant server would.
// Ports default to 0 (free ports, reported in the log's "ready" line and in the port file).

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/media/confenginemedia.h"

namespace {

// One line per option; --help prints it to stdout, a wrong command line to stderr.
void usage(std::FILE* out) {
    std::fputs(
        "usage: lumatrine-localserver [OPTION]...\n"
        "Plays the chat service on this machine until SIGINT or SIGTERM.\n"
        "\n"
        "  --host ADDRESS                    address the listeners bind (default 127.0.0.1)\n"
        "  --http-port N                     server list and REST port (0: a free one)\n"
        "  --chat-port N                     chat link port (0: a free one)\n"
        "  --advertise HOST                  host named in the server list instead of --host\n"
        "  --encrypt                         demand the payload cipher on the chat link\n"
        "  --compress                        offer zlib compression on the chat link\n"
        "  --max-devices N                   devices one user may have logged in at once\n"
        "  --page-size N                     items per queue page\n"
        "  --queue-items N                   items one user's queue holds (default 10000)\n"
        "  --account ORG#APP:USER:PASSWORD   create this account at start (repeatable)\n"
        "  --port-file PATH                  write the chosen ports to PATH when ready\n"
        "  --canned-sdp                      answer conferences with canned descriptions, no media\n"
        "  --virtual-member NAME             a member publishing a pattern and a tone in the first\n"
        "                                    conference created (repeatable)\n"
        "  --delay-answers OP:MS             hold conference answers to op OP for MS ms (repeatable)\n"
        "  --help, -h                        print this help\n",
        out);
}

bool toInt(const std::string& text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::localserver::LocalServerOptions options;
    std::vector<std::string> accounts;
    std::string portFile;
    bool canned = false;
    std::vector<std::string> virtualMembers;
    std::vector<std::pair<int, int>> answerDelays;  // op, milliseconds
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string value;
        bool ok = true;
        if (arg == "--host") {
            ok = next(options.host);
        } else if (arg == "--advertise") {
            ok = next(options.advertisedHost);
        } else if (arg == "--http-port") {
            ok = next(value) && toInt(value, options.httpPort);
        } else if (arg == "--chat-port") {
            ok = next(value) && toInt(value, options.chatPort);
        } else if (arg == "--max-devices") {
            ok = next(value) && toInt(value, options.maxDevicesPerUser);
        } else if (arg == "--page-size") {
            ok = next(value) && toInt(value, options.pageSize);
        } else if (arg == "--queue-items") {
            int items = 0;
            ok = next(value) && toInt(value, items) && items > 0;
            options.maxQueueItems = static_cast<size_t>(items);
        } else if (arg == "--encrypt") {
            options.encryption = true;
        } else if (arg == "--compress") {
            options.compression = true;
        } else if (arg == "--account") {
            ok = next(value);
            accounts.push_back(value);
        } else if (arg == "--canned-sdp") {
            canned = true;
        } else if (arg == "--virtual-member") {
            ok = next(value) && !value.empty() && value.find(':') == std::string::npos;
            virtualMembers.push_back(value);
        } else if (arg == "--delay-answers") {
            size_t colon = std::string::npos;
            int op = 0;
            int ms = 0;
            ok = next(value) && (colon = value.find(':')) != std::string::npos && toInt(value.substr(0, colon), op) &&
                 toInt(value.substr(colon + 1), ms);
            if (ok) answerDelays.emplace_back(op, ms);
        } else if (arg == "--port-file") {
            ok = next(portFile);
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            usage(stderr);
            return 2;
        }
    }

    // Signals are taken by sigwait below, never by a worker thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    quorvel::localserver::LocalServer server(options);
    std::string error;
    std::shared_ptr<quorvel::localserver::ConfEngineMedia> media;
    if (!canned) {
        quorvel::localserver::ConfEngineMediaOptions mediaOptions;
        // ICE on the address the listeners bind; on a loopback server also on the addresses a
        // client's default engine gathers on.
        mediaOptions.localAddresses = quorvel::localserver::confMediaAddressesFor(options.host);
        media = quorvel::localserver::ConfEngineMedia::create(mediaOptions, &error);
        if (!media) {
            std::fprintf(stderr, "lumatrine-localserver: %s\n", error.c_str());
            return 1;
        }
        server.conf().setMedia(media);
    } else if (!virtualMembers.empty()) {
        std::fprintf(stderr, "lumatrine-localserver: --virtual-member needs real media (no --canned-sdp)\n");
        return 2;
    }
    for (const auto& [op, ms] : answerDelays) server.conf().delayAnswers(op, ms);
    if (!server.start(&error)) {
        std::fprintf(stderr, "lumatrine-localserver: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& account : accounts) {
        const size_t first = account.find(':');
        const size_t second = first == std::string::npos ? first : account.find(':', first + 1);
        if (second == std::string::npos ||
            !server.createAccount(account.substr(0, first), account.substr(first + 1, second - first - 1),
                                  account.substr(second + 1))) {
            std::fprintf(stderr, "lumatrine-localserver: bad --account (ORG#APP:USER:PASSWORD expected)\n");
            return 2;
        }
    }
    // The virtual members enter the first conference a ticket makes, before its creator has the ticket.
    std::atomic<bool> placed{false};
    if (!virtualMembers.empty()) {
        server.conf().setCreationObserver([&](const std::string& confrId) {
            if (placed.exchange(true)) return;
            for (const std::string& name : virtualMembers) {
                if (server.conf().addVirtualMember(confrId, name).empty()) {
                    std::fprintf(stderr, "lumatrine-localserver: the virtual member %s cannot start\n", name.c_str());
                }
            }
        });
    }
    if (!portFile.empty()) {
        std::ofstream out(portFile, std::ios::trunc);
        out << "http=" << server.httpPort() << "\nchat=" << server.chatPort() << "\n";
        if (!out) {
            std::fprintf(stderr, "lumatrine-localserver: cannot write %s\n", portFile.c_str());
            return 1;
        }
    }
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    if (media) media->shutdown();
    return 0;
}
