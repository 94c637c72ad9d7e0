/*
 * Provides the HTTP peers that tests reach over loopback: a cpp-httplib server with or without
 * TLS, a raw socket server that sends exactly the bytes a responder returns, and a port that
 * refuses connections. The TLS servers use certificates from one CA, generated at first use and
 * shared by the process. The raw server runs one accept thread and one worker per connection; they
 * share the request log, the open sockets and the count of closed peers under one mutex. Its
 * destructor ends the accept thread first and then the workers.
 */
#include "tests/support/http_test_server.h"

#include "tests/support/test_env.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::test {

// --- test PKI ---

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The value is OpenSSL's configuration text, such as "critical,CA:TRUE". The context names issuer
// and subject because the key identifiers are computed from them, so the public key must already
// be set.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `commonName`; self-signed when `issuer` is null.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        const char* subjectAltName) {
    CertPtr cert(X509_new(), X509_free);
    X509* x = cert.get();
    // The version field counts from zero, so 2 means X.509 v3, which extensions need. From here
    // the first failure makes ok false, the later steps are skipped and the result is null.
    bool ok = X509_set_version(x, 2) == 1;
    ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1;
    // Validity starts an hour in the past, so a slightly slow clock does not see a certificate
    // that is not valid yet.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(x, key) == 1;
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Lumatrine tests"), -1, -1, 0) == 1;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1;
    X509* signer = issuer ? issuer : x;
    // When self-signed, the signer is this same certificate, so the subject name has to be
    // complete before it is copied as the issuer name.
    ok = ok && X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
    ok = ok && addExtension(x, signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        ok = ok && addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Taken from the issuer's subject key identifier, and "always" makes a missing one an
        // error; the CA gets its identifier in the step above.
        ok = ok && addExtension(x, signer, NID_authority_key_identifier, "keyid:always");
        ok = ok && addExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && addExtension(x, signer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(x, signer, NID_subject_alt_name, subjectAltName);
    }
    // Signing comes last because the signature covers all the fields set before. X509_sign returns
    // the signature's length, so success is any value above zero.
    ok = ok && X509_sign(x, issuer ? issuerKey : key, EVP_sha256()) > 0;
    if (!ok) cert.reset();
    return cert;
}

// Writes the certificate if there is one, otherwise the private key, without encryption; callers
// pass null for the other.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closing is the first operand, so it happens after a failed write too, and its result reveals
    // buffered data that could not be written.
    return std::fclose(f) == 0 && ok;
}

TestPki generatePki() {
    static TempDir dir;  // lives until the process ends
    // The paths are filled in before anything is generated, so a caller has to check the error
    // text and not the paths.
    TestPki pki;
    pki.folder = dir.path();
    pki.caFile = dir.file("test-ca.pem");
    pki.serverCert = dir.file("server.pem");
    pki.serverKey = dir.file("server.key");
    pki.wrongHostCert = dir.file("wrong-host.pem");
    pki.wrongHostKey = dir.file("wrong-host.key");

    KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    KeyPtr serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    KeyPtr wrongKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !serverKey || !wrongKey) {
        pki.error = "key generation failed";
        return pki;
    }
    CertPtr ca = makeCertificate(caKey.get(), "Lumatrine Test CA", nullptr, nullptr, 1, nullptr);
    if (!ca) {
        pki.error = "CA certificate failed";
        return pki;
    }
    // Covers both the name and the address, so a client passes the host check with localhost as
    // well as 127.0.0.1.
    CertPtr server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 2,
                                     "DNS:localhost,IP:127.0.0.1");
    // Signed by the same CA, so the chain verifies and the host name is the only thing that does
    // not fit.
    CertPtr wrong = makeCertificate(wrongKey.get(), "wrong-host.invalid", ca.get(), caKey.get(), 3,
                                    "DNS:wrong-host.invalid");
    if (!server || !wrong) {
        pki.error = "server certificate failed";
        return pki;
    }
    if (!writePem(pki.caFile, ca.get(), nullptr) || !writePem(pki.serverCert, server.get(), nullptr) ||
        !writePem(pki.serverKey, nullptr, serverKey.get()) || !writePem(pki.wrongHostCert, wrong.get(), nullptr) ||
        !writePem(pki.wrongHostKey, nullptr, wrongKey.get())) {
        pki.error = "writing PEM files failed";
    }
    return pki;
}

}  // namespace

const TestPki& TestPki::get() {
    // Initialised once even when several threads ask at the same time. A failure is kept as well
    // and not tried again.
    static const TestPki pki = generatePki();
    return pki;
}

// --- cpp-httplib server ---

HttpTestServer::HttpTestServer(Tls tls) : mTls(tls) {
    const TestPki& pki = TestPki::get();
    switch (tls) {
        case Tls::Off:
            mServer = std::make_unique<httplib::Server>();
            break;
        case Tls::Server:
            mServer = std::make_unique<httplib::SSLServer>(pki.serverCert.c_str(), pki.serverKey.c_str());
            break;
        case Tls::WrongHost:
            mServer = std::make_unique<httplib::SSLServer>(pki.wrongHostCert.c_str(), pki.wrongHostKey.c_str());
            break;
    }
    // One request per connection, so that stopping never waits for an idle keep-alive connection.
    mServer->set_keep_alive_max_count(1);
}

HttpTestServer::~HttpTestServer() { stop(); }

bool HttpTestServer::start() {
    if (!mServer->is_valid()) return false;
    // Bound on the calling thread before the listener starts, so the port is known when url() is
    // used.
    mPort = mServer->bind_to_any_port("127.0.0.1");
    if (mPort <= 0) return false;
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // Waits up to about a second, 500 rounds of 2 ms, for the other thread to begin listening.
    for (int i = 0; i < 500 && !mServer->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return mServer->is_running();
}

void HttpTestServer::stop() {
    // After the join the thread is no longer joinable, so a second stop, such as the destructor's,
    // does nothing.
    if (mThread.joinable()) {
        mServer->stop();
        mThread.join();
    }
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
    return std::string(mTls == Tls::Off ? "http://" : "https://") + host + ":" + std::to_string(mPort) + path;
}

// --- raw server ---

namespace {

int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the address is still 0, which lets the system choose a free one; getsockname
    // then reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The length of a whole request at the start of `data`, or 0 while it is incomplete.
size_t wholeRequestLength(const std::string& data) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t bodyLength = 0;
    size_t pos = 0;
    // The first hit is the end of the request line, which is thereby skipped. The loop stops at
    // the line break where the blank line begins.
    while ((pos = data.find("\r\n", pos)) != std::string::npos && pos < end) {
        pos += 2;
        const size_t colon = data.find(':', pos);
        if (colon == std::string::npos || colon > end) break;
        std::string name = data.substr(pos, colon - pos);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // std::stoul skips the leading space and stops at the line break, so " 5" before it gives
        // 5. Without this header the body length stays 0.
        if (name == "content-length") bodyLength = std::stoul(data.substr(colon + 1));
    }
    // With the blank line found at 40 and a body of 5 bytes the total is 49, and 48 received bytes
    // still count as incomplete.
    const size_t total = end + 4 + bodyLength;
    return data.size() >= total ? total : 0;
}

}  // namespace

RawHttpServer::RawHttpServer(Responder responder) : mResponder(std::move(responder)) {
    // The pipe comes first because the accept loop polls it. If a step fails, no thread is
    // started.
    if (::pipe2(mWakePipe, O_CLOEXEC) != 0) return;
    mListenFd = listenOnLoopback(mPort);
    if (mListenFd >= 0) mAcceptThread = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
    mStopping.store(true);
    if (mWakePipe[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(mWakePipe[1], &c, 1);
    }
    // The accept thread is the only one that adds sockets and workers, so after this join both
    // lists stop growing.
    if (mAcceptThread.joinable()) mAcceptThread.join();
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Shutdown wakes a worker blocked in recv; closing stays with the worker, which owns the
        // descriptor.
        for (int fd : mOpenFds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, because each worker needs it to finish.
    for (auto& t : mWorkers) t.join();
    if (mListenFd >= 0) ::close(mListenFd);
    for (int fd : mWakePipe)
        if (fd >= 0) ::close(fd);
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

std::vector<std::string> RawHttpServer::requests() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mRequests;
}

bool RawHttpServer::waitForPeerClosed(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // The count covers the server's whole life, so this returns at once if enough peers have
    // already closed; false means the time ran out.
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mPeerClosed >= count; });
}

// Extra headers are whole lines that each end in "\r\n", because the blank line follows them
// directly.
std::string RawHttpServer::answer(int status, const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

void RawHttpServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (mStopping.load() || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        mAccepted.fetch_add(1);
        // Held until the worker exists: the worker takes the same mutex to remove its socket, so
        // removal cannot come before the entry.
        std::lock_guard<std::mutex> guard(mMutex);
        mOpenFds.push_back(fd);
        mWorkers.emplace_back([this, fd] { serve(fd); });
    }
}

void RawHttpServer::serve(int fd) {
    std::string data;
    bool answered = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::lock_guard<std::mutex> guard(mMutex);
            // Counts only an orderly close by the peer. Errors are left out, and so are the zero
            // reads caused by the destructor's shutdown.
            if (n == 0 && !mStopping.load()) ++mPeerClosed;
            mChanged.notify_all();
            break;
        }
        // One answer per connection; later bytes are read and dropped so that the peer's close is
        // still noticed.
        if (answered) continue;
        data.append(buffer, static_cast<size_t>(n));
        const size_t length = wholeRequestLength(data);
        if (length == 0) continue;
        std::string request = data.substr(0, length);
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mRequests.push_back(request);
            mChanged.notify_all();
        }
        // Called without the mutex, so a slow responder does not hold up other connections.
        // Workers may run it at the same time, so it has to guard its own state.
        const std::string reply = mResponder ? mResponder(request) : std::string();
        if (reply.empty()) {
            answered = true;  // stall: keep reading until the peer goes away
            continue;
        }
        size_t sent = 0;
        while (sent < reply.size()) {
            // One send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a
            // vanished peer into an error instead of a signal that ends the process.
            const ssize_t w = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
        }
        // Closes the sending side only: the client sees the end of the reply, while this loop goes
        // on reading until the client closes.
        if (!mHoldOpen.load()) ::shutdown(fd, SHUT_WR);
        answered = true;
    }
    std::lock_guard<std::mutex> guard(mMutex);
    // Removed and closed under one lock, so the destructor cannot shut down a descriptor number
    // that has since been reused.
    std::erase(mOpenFds, fd);
    ::close(fd);
}

// --- closed port ---

ClosedPort::ClosedPort() {
    // Bound but not listening, so the system refuses connections, and holding the socket keeps the
    // port from being given to another program.
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        mPort = ntohs(addr.sin_port);
    }
}

ClosedPort::~ClosedPort() {
    if (mFd >= 0) ::close(mFd);
}

}  // namespace quorvel::test
