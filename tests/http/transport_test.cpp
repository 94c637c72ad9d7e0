/*
 * Exercises the shared HTTP transport from end to end against local servers: plain requests,
 * multipart uploads, downloads to temporary files, cancelling, time-outs, TLS, redirects and
 * faults in callbacks. A test starts a server, hands the transport callbacks taken from an
 * Outcome, blocks in Outcome::wait and then checks what both sides saw. Parsed requests come from
 * the httplib-based server, while the raw server gives the exact bytes and the number of
 * connections. Server handlers and transport callbacks run on other threads than the test, so what
 * they record sits behind a mutex or in atomics. The transport is one object for the whole
 * process, so its CA setting has to be reset around the tests, and checks on leftovers first wait
 * until it is idle.
 */
#include "src/http/qvhttptransport.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvruntimeconstants.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_env.h"
#include "tests/support/thread_wakeups.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <regex>

using namespace quorvel;
using quorvel::test::ClosedPort;
using quorvel::test::HttpTestServer;
using quorvel::test::RawHttpServer;
using quorvel::test::TempDir;
using quorvel::test::TestPki;

namespace {

// What a completion received, and a wait for it.
struct Outcome {
    // Guards the fields below: the callbacks write them on the transport's side while the test
    // thread reads them. A test that looks at progress takes this lock itself.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Starts at a value no test expects, so a completion that did not run cannot be mistaken for
    // status 0, which goes with a transfer that failed before any answer.
    long status = -100;
    std::optional<std::string> text;
    std::optional<QVHTTPError> error;
    std::optional<std::string> tempPath;
    // Kept as a copy because the file itself is gone by the time the test can look at it.
    std::string tempContent;  // read while the completion ran
    bool tempExistedDuringCompletion = false;
    std::string completionThread;
    std::vector<std::pair<int64_t, int64_t>> progress;

    // The returned function holds a bare pointer to this object, so the Outcome has to live until
    // the completion has run, which is why tests wait before leaving the scope. Notifying with the
    // lock still held keeps the waiter from seeing done, and destroying the object, before
    // notify_all has returned.
    QVHTTPCompletionHandler completion() {
        return [this](long s, const std::optional<std::string>& t, const std::optional<QVHTTPError>& e) {
            std::lock_guard<std::mutex> guard(mutex);
            status = s;
            text = t;
            error = e;
            completionThread = platform::currentThreadName();
            done = true;
            cv.notify_all();
        };
    }
    QVHTTPDownloadCompletionHandler downloadCompletion() {
        return [this](long s, const std::optional<std::string>& path, const std::optional<QVHTTPError>& e) {
            std::lock_guard<std::mutex> guard(mutex);
            status = s;
            tempPath = path;
            error = e;
            // The path is good for the length of this call, so existence and content are taken
            // here and not after wait. A failed or refused download passes no path, and both
            // fields then keep their defaults.
            if (path) {
                tempExistedDuringCompletion = std::filesystem::exists(*path);
                tempContent = quorvel::test::readFile(*path);
            }
            completionThread = platform::currentThreadName();
            done = true;
            cv.notify_all();
        };
    }
    // The arguments arrive as total first and bytes done second, and the pairs are stored in that
    // order: a finished transfer of 137 bytes ends with (137, 137).
    QVHTTPProgressHandler progressHandler() {
        return [this](int64_t total, int64_t doneBytes) {
            std::lock_guard<std::mutex> guard(mutex);
            progress.emplace_back(total, doneBytes);
        };
    }
    // The limit is in real time, which a changed time scale does not shorten. Testing done in the
    // predicate covers a completion that ran before the wait began as well as spurious wake-ups.
    // Returns false if the limit passes first.
    bool wait(int realMs = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(realMs), [this] { return done; });
    }
    // Gives 0 both for success and for a transfer still running, so it means something only after
    // wait has returned true.
    long errorCode() {
        std::lock_guard<std::mutex> guard(mutex);
        return error ? error->code : 0;
    }
};

QVHTTPRequestManager& transport() { return QVHTTPRequestManager::sharedManager(); }

// Every test starts and ends with the system store alone.
class Transport : public ::testing::Test {
protected:
    // The path set by a TLS test would otherwise stay in the shared manager and let a later test
    // trust the test CA.
    void SetUp() override { transport().setCABundlePath(""); }
    void TearDown() override { transport().setCABundlePath(""); }
};

// Finds the first header of that name, in any letter case. The leading line break keeps the name
// from matching inside another header or the request line, and since the head comes before the
// body, a multipart part's Content-Type is not taken for the request's own. A missing header gives
// a marker, which differs from a header with an empty value. The name goes into the pattern
// unescaped, so it must hold no regex characters.
std::string headerValue(const std::string& request, const std::string& name) {
    std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch m;
    return std::regex_search(request, m, re) ? m[1].str() : std::string("<absent>");
}

// Cuts at the first blank line, which ends the head; the 4 is the length of that CR LF CR LF. A
// multipart body holds a further blank line after its part headers, and that one stays in the
// result.
std::string bodyOf(const std::string& request) {
    const size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// Waits until the transport has finished every transfer (completions included).
bool waitIdle() {
    // 2500 rounds of 2 ms give at least 5 seconds before the wait gives up with false.
    for (int i = 0; i < 2500; ++i) {
        if (QVHTTPRequestManager::sharedManager().activeTransfers() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Each name is followed by a space, so an empty folder gives exactly the empty string. The
// iterator throws if the folder does not exist, so a caller unsure of that has to check first.
std::string listFolder(const std::string& folder) {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names += entry.path().filename().string() + " ";
    return names;
}

}  // namespace

TEST_F(Transport, JsonRequestSendsMethodHeadersAndBodyAsGiven) {
    struct Seen {
        std::string method, body, contentType, custom;
        bool hasContentType = false;
    };
    // Declared before the server, as is seen, so that both are destroyed after it: the handler
    // refers to them from the server's thread.
    std::mutex mutex;
    Seen seen;
    HttpTestServer server;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> guard(mutex);
        seen = {req.method, req.body, req.get_header_value("Content-Type"), req.get_header_value("X-Custom"),
                req.has_header("Content-Type")};
        res.set_content("{\"ok\":true}", "application/json");
    };
    server.server().Get("/r", record).Post("/r", record).Put("/r", record).Delete("/r", record);
    ASSERT_TRUE(server.start());

    struct Case {
        std::string method, body, expectedMethod;
    } cases[] = {
        {"", "", "GET"},
        {"GET", "", "GET"},
        {"POST", "{\"a\":1}", "POST"},
        {"PUT", "{\"b\":\"x\"}", "PUT"},
        {"DELETE", "", "DELETE"},
    };
    // The first case passes an empty method and expects GET on the wire. The other methods have to
    // arrive unchanged, each with its body byte for byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        Outcome out;
        auto handle = transport().httpRequestWithURL(server.url("/r"), c.method, {{"X-Custom", "v1"}}, c.body, 10,
                                                     out.completion());
        ASSERT_TRUE(handle);
        ASSERT_TRUE(out.wait());
        EXPECT_EQ(out.status, 200);
        EXPECT_FALSE(out.error);
        ASSERT_TRUE(out.text);
        EXPECT_EQ(*out.text, "{\"ok\":true}");
        // Shows that the completion ran on a differently named thread, so it must not touch the
        // test's data without a lock.
        EXPECT_NE(out.completionThread, platform::currentThreadName());
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(seen.method, c.expectedMethod);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.custom, "v1");
        EXPECT_FALSE(seen.hasContentType) << seen.contentType;  // the transport adds none
    }
}

// Proves the idle state by counting how often the transport's thread wakes up. A loop polling
// every 100 ms, for example, would show about ten wake-ups in the second that is measured, where
// zero is demanded.
TEST_F(Transport, WithNoTransferRunningTheThreadSleepsUntilNewWork) {
    HttpTestServer server;
    server.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    ASSERT_TRUE(server.start());
    auto request = [&] {
        Outcome out;
        auto handle = transport().httpRequestWithURL(server.url("/ping"), "GET", {}, "", 10, out.completion());
        EXPECT_TRUE(out.wait());
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.text, std::optional<std::string>("pong"));
    };
    // The first request makes sure the thread exists and has had work before it is expected to
    // sleep.
    request();
    // The completion signals the test while its transfer may still count as active, so the end of
    // that work has to be awaited or it would be measured as a wake-up.
    ASSERT_TRUE(waitIdle());
    // The transport's thread, once asleep, is not woken by any tick of its own: a second is far
    // longer than any such tick.
    auto isTransport = [](pid_t, const std::string& name) { return name == "HttpTransport"; };
    const auto before = threadwakeups::sampleWhenAsleep(isTransport, std::chrono::seconds(20));
    // Without this check an empty sample would add up to zero wake-ups and the test would pass
    // having measured nothing.
    ASSERT_FALSE(before.empty()) << "the transport's thread did not fall asleep";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto wakeups = threadwakeups::wakeupsBetween(before, threadwakeups::sampleThreads(), isTransport);
    EXPECT_EQ(threadwakeups::total(wakeups), 0u) << threadwakeups::describe(wakeups);
    // New work still wakes it.
    request();
}

// A body that is not valid UTF-8 leaves the text absent but is no error: the status still arrives
// as sent. Error statuses such as 404 are ordinary answers too, with their text and without an
// error.
TEST_F(Transport, AnswerTextOnlyWhenBodyIsValidUtf8) {
    HttpTestServer server;
    server.server().Get("/utf8", [](const httplib::Request&, httplib::Response& res) {
        // Holds two-byte sequences (C3 BC, C3 9F) and a three-byte one (E2 82 AC), so a check that
        // accepts ASCII alone would fail here.
        res.set_content("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "text/plain");
    });
    server.server().Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
        // FC cannot occur anywhere in valid UTF-8, so the whole text is withheld; the readable
        // "gr" before it is not passed on by itself.
        res.set_content("gr\xFC\xDF", "text/plain");
    });
    server.server().Get("/overlong", [](const httplib::Request&, httplib::Response& res) {
        // C0 AF has the shape of a two-byte sequence but encodes 2F, the slash, in more bytes than
        // needed, which UTF-8 forbids. A decoder that looks at the bit patterns alone would let it
        // through.
        res.set_content("\xC0\xAF", "text/plain");
    });
    // No body means no text, which is not the same as an empty string: the case below expects
    // nullopt.
    server.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    ASSERT_TRUE(server.start());

    struct Case {
        std::string path;
        long status;
        std::optional<std::string> text;
    } cases[] = {
        {"/utf8", 200, std::string("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC")},
        {"/latin1", 200, std::nullopt},
        {"/overlong", 200, std::nullopt},
        {"/empty", 204, std::nullopt},
        {"/missing", 404, std::string("not here")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome out;
        auto handle = transport().httpRequestWithURL(server.url(c.path), "GET", {}, "", 10, out.completion());
        ASSERT_TRUE(out.wait());
        EXPECT_EQ(out.status, c.status);
        EXPECT_FALSE(out.error);
        EXPECT_EQ(out.text, c.text);
    }
}

// The three kinds of transfer share one rule: a bad header ends in the completion with
// kHTTPErrorBadHeader and status 0 for the plain request. The raw server counts connections, so
// the zero at the end shows that the refusal comes before connecting, not after.
TEST_F(Transport, HeaderWithLineBreakOrNulIsRefusedAndNothingIsSent) {
    RawHttpServer raw([](const std::string&) { return RawHttpServer::answer(200, "ok"); });
    ASSERT_TRUE(raw.ok());
    // The cases put CR LF, a lone LF, a lone CR and NUL in the value, then CR LF and NUL in the
    // name, and last an empty name. The strings with NUL need their length given, since building
    // from the literal alone would stop at the NUL and yield a harmless "v" or "X".
    const QVHTTPHeaders bad[] = {
        {{"X-A", "v\r\nX-Injected: 1"}},
        {{"X-A", "v\nX"}},
        {{"X-A", "v\rX"}},
        {{"X-A", std::string("v\0X", 3)}},
        {{"X-A\r\nX-Injected", "1"}},
        {{std::string("X\0A", 3), "1"}},
        {{"", "1"}},
    };
    for (const auto& headers : bad) {
        SCOPED_TRACE(headers.begin()->first + "=" + headers.begin()->second);
        Outcome out;
        auto handle = transport().httpRequestWithURL(raw.url("/h"), "GET", headers, "", 10, out.completion());
        ASSERT_TRUE(out.wait());
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.errorCode(), kHTTPErrorBadHeader);

        TempDir dir;
        ASSERT_TRUE(quorvel::test::writeFile(dir.file("f.txt"), "abc"));
        Outcome up;
        auto upload = transport().httpUploadRequestWithURL(raw.url("/u"), dir.file("f.txt"), "f.txt", headers, 10,
                                                           nullptr, up.completion());
        // A bad header still yields a handle and reports through the completion, unlike an
        // unreadable file, for which the upload returns null and calls nothing.
        ASSERT_TRUE(upload);
        ASSERT_TRUE(up.wait());
        EXPECT_EQ(up.errorCode(), kHTTPErrorBadHeader);

        Outcome down;
        auto download = transport().httpDownloadRequestWithURL(raw.url("/d"), headers, 10, nullptr,
                                                               down.downloadCompletion(), dir.path());
        ASSERT_TRUE(down.wait());
        EXPECT_EQ(down.errorCode(), kHTTPErrorBadHeader);
        EXPECT_FALSE(down.tempPath);
    }
    EXPECT_EQ(raw.connections(), 0);
}

// The extension is compared without regard to case and taken from the path first; the file name's
// extension counts when the path has none, as with "/d/voice" and "voice.amr". If either argument
// is empty, or the extension is unknown, the answer is image/png, even for "/d/a.JPG" with an
// empty name.
TEST_F(Transport, UploadContentTypeFromPathOrFileName) {
    struct Case {
        std::string path, fileName, type;
    } cases[] = {
        {"/d/a.JPG", "b", "image/jpeg"},
        {"/d/a.JPG", "", "image/png"},
        {"", "x.jpg", "image/png"},
        {"/d/voice", "voice.amr", "audio/amr"},
        {"/d/a.jpe", "n", "image/jpeg"},
        {"/d/a.jpeg", "n", "image/jpeg"},
        {"/d/a.3gp", "n", "audio/3gp"},
        {"/d/a.wav", "n", "audio/wav"},
        {"/d/a.mp4", "n", "video/mp4"},
        {"/d/a.M4E", "n", "video/mpeg4"},
        {"/d/a.mp4", "n.wav", "video/mp4"},  // the path's extension wins
        {"/d/a.txt", "n", "image/png"},
        {"/d/noext", "noext", "image/png"},
        {"/d.amr/noext", "x", "image/png"},  // a dot in a folder name is no extension
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVHTTPRequestManager::getUploadFileContentTypeWithPath(c.path, c.fileName), c.type)
            << c.path << " | " << c.fileName;
    }
}

// Rebuilds the expected body from the boundary found in the request and compares it whole, so a
// stray or missing byte in the framing shows up as well as one in the file's content.
TEST_F(Transport, UploadSendsExactlyTheMultipartBytes) {
    RawHttpServer raw([](const std::string&) { return RawHttpServer::answer(201, "{\"stored\":1}"); });
    ASSERT_TRUE(raw.ok());
    TempDir dir;

    std::string big(1024 * 1024 + 3, '\0');  // several read calls, odd size
    // The fixed seed gives the same bytes in each run. They cover NUL, CR and LF, so code that
    // treats the file as text would damage them.
    std::mt19937 gen(7);
    for (char& c : big) c = static_cast<char>(gen());

    struct Case {
        // The dispositionTail is what follows name="file" in the part's header. It is empty when
        // no file name is given, so the filename parameter is then left out altogether.
        std::string fileName, content, path, dispositionTail, type;
    } cases[] = {
        {"", "a\0b", "three", "", "image/png"},
        {"voice.amr", "xyz", "voice", "; filename=\"voice.amr\"", "audio/amr"},
        // '"' and '\' are escaped, CR and LF dropped: the name cannot end the header or the quote.
        {"a\"b\\c\r\nContent-Type: text/html.wav", "q", "v.wav",
         "; filename=\"a\\\"b\\\\cContent-Type: text/html.wav\"", "audio/wav"},
        {"big.bin", big, "big.jpg", "; filename=\"big.bin\"", "image/jpeg"},
        {"empty", "", "e.mp4", "; filename=\"empty\"", "video/mp4"},
    };
    // The literal in the table ends at its NUL when turned into a string, leaving just "a"; the
    // three bytes are set here with their length.
    cases[0].content = std::string("a\0b", 3);
    // The raw server keeps the requests of earlier rounds, so round n finds its own at position n,
    // and a size other than n + 1 would mean a lost or repeated upload.
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = dir.file(c.path);
        ASSERT_TRUE(quorvel::test::writeFile(path, c.content));
        Outcome out;
        // The caller's own content type and a wrong length of 1 are passed on purpose. If either
        // reached the wire, the server would misread the body or stop after one byte.
        auto handle = transport().httpUploadRequestWithURL(raw.url("/up"), path, c.fileName,
                                                           {{"Authorization", "Bearer t"},
                                                            {"content-type", "text/plain"},
                                                            {"Content-Length", "1"}},
                                                           30, out.progressHandler(), out.completion());
        ASSERT_TRUE(handle);
        ASSERT_TRUE(out.wait());
        EXPECT_EQ(out.status, 201);
        EXPECT_FALSE(out.error);
        EXPECT_EQ(out.text, std::optional<std::string>("{\"stored\":1}"));

        const auto requests = raw.requests();
        ASSERT_EQ(requests.size(), index + 1);
        const std::string& request = requests[index++];
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /up HTTP/1.1");
        const std::string contentType = headerValue(request, "Content-Type");
        std::smatch m;
        // The boundary cannot be known beforehand, so it is read from the header after its form is
        // checked: the fixed prefix and 16 upper-case hex digits, 25 characters together.
        ASSERT_TRUE(std::regex_match(contentType, m, std::regex("multipart/form-data; boundary=(Boundary\\+[0-9A-F]{16})")))
            << contentType;
        const std::string boundary = m[1].str();
        // The framing counts toward the length. For the first case, with 3 bytes of content, no
        // file name and image/png, the parts add up to 137 bytes, and that is the Content-Length
        // the server must see.
        const std::string expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"" +
                                     c.dispositionTail + "\r\nContent-Type: " + c.type + "\r\n\r\n" + c.content +
                                     "\r\n--" + boundary + "--\r\n";
        const std::string body = bodyOf(request);
        EXPECT_EQ(body.size(), expected.size());
        // Compared as a bool so that a mismatch does not print a megabyte of random bytes; the
        // size check before it gives the first hint.
        EXPECT_TRUE(body == expected);
        EXPECT_EQ(headerValue(request, "Content-Length"), std::to_string(expected.size()));
        EXPECT_EQ(headerValue(request, "Authorization"), "Bearer t");
        // libcurl can add "Expect: 100-continue" to larger uploads by itself and then holds the
        // body back for an interim answer, so its absence is checked for the large case too.
        EXPECT_EQ(headerValue(request, "Expect"), "<absent>");
        // Exactly one Content-Type and one Content-Length header: the caller's were replaced.
        const std::string head = request.substr(0, request.find("\r\n\r\n"));
        // The head is cut off before the blank line so that the part's own Content-Type is not
        // counted. Two matches, together with both headers found above, leave exactly one of each.
        const std::regex framing("\r\ncontent-(type|length):", std::regex::icase);
        EXPECT_EQ(std::distance(std::sregex_iterator(head.begin(), head.end(), framing), std::sregex_iterator()), 2);

        std::lock_guard<std::mutex> guard(out.mutex);
        ASSERT_FALSE(out.progress.empty());
        const auto expectedSize = static_cast<int64_t>(expected.size());
        // Progress counts the whole multipart body, not the file alone: the 3-byte file ends at
        // (137, 137), and the empty one still reports its framing.
        EXPECT_EQ(out.progress.back(), std::make_pair(expectedSize, expectedSize));
        // Strictly rising values mean that the same count is not reported twice in a row.
        for (size_t i = 1; i < out.progress.size(); ++i) EXPECT_LT(out.progress[i - 1].second, out.progress[i].second);
    }
}

// An unreadable source is reported by the null return alone. A caller must therefore check the
// handle, because waiting for the completion would last forever.
TEST_F(Transport, UploadOfUnreadablePathStartsNothing) {
    TempDir dir;
    bool called = false;
    auto completion = [&](long, const std::optional<std::string>&, const std::optional<QVHTTPError>&) { called = true; };
    EXPECT_EQ(transport().httpUploadRequestWithURL("http://127.0.0.1:1/", dir.file("missing"), "m", {}, 10, nullptr,
                                                   completion),
              nullptr);
    // A folder exists and can be named like a file, but it has no content to send, so it is
    // refused in the same way.
    EXPECT_EQ(transport().httpUploadRequestWithURL("http://127.0.0.1:1/", dir.path(), "folder", {}, 10, nullptr,
                                                   completion),
              nullptr);
    EXPECT_FALSE(called);
}

TEST_F(Transport, DownloadWritesATempFileInTheGivenFolderThatLastsForTheCompletion) {
    // The odd 17 bytes keep the size off the chunk border: 204817 bytes go out as 12 chunks of
    // 16384 and a last one of 8209, so a lost tail would be noticed.
    const std::string payload(200 * 1024 + 17, 'p');
    HttpTestServer server;
    server.server().Get("/known", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // httplib calls the provider again with the new offset until done is called. No
        // Content-Length is sent this way, so the client cannot know the size ahead.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= payload.size()) {
                sink.done();
                return true;
            }
            const size_t n = std::min<size_t>(16 * 1024, payload.size() - offset);
            sink.write(payload.data() + offset, n);
            return true;
        });
    });
    // A success without a body still has to give a temporary file, an empty one; the table tells
    // that apart from the 404, which gives none.
    server.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.server().Get("/partial", [](const httplib::Request&, httplib::Response& res) {
        res.status = 206;
        res.set_content("part", "application/octet-stream");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
    });
    ASSERT_TRUE(server.start());

    TempDir dir;
    // None of the three levels exists yet, so the download has to create them itself.
    const std::string folder = dir.file("not/yet/there");
    struct Case {
        std::string path;
        long status;
        std::optional<std::string> content;  // none: no temporary file given
    } cases[] = {
        {"/known", 200, payload}, {"/chunked", 200, payload}, {"/empty", 200, std::string()},
        {"/partial", 206, std::string("part")}, {"/missing", 404, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome out;
        auto handle = transport().httpDownloadRequestWithURL(server.url(c.path), {}, 10, out.progressHandler(),
                                                             out.downloadCompletion(), folder);
        ASSERT_TRUE(out.wait());
        // The completion sets done while the temporary file is still there, and the file is
        // removed after it returns. Checking before the transport is idle would race with that
        // removal.
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(out.status, c.status);
        EXPECT_FALSE(out.error);
        EXPECT_EQ(out.tempPath.has_value(), c.content.has_value());
        if (c.content && out.tempPath) {
            EXPECT_EQ(std::filesystem::path(*out.tempPath).parent_path(), std::filesystem::path(folder));
            EXPECT_TRUE(out.tempExistedDuringCompletion);
            EXPECT_TRUE(out.tempContent == *c.content);
            // The path was valid inside the completion and must be gone now, so a caller who wants
            // to keep the file has to move or copy it within the completion.
            EXPECT_EQ(std::filesystem::status(*out.tempPath).type(), std::filesystem::file_type::not_found);
        }
        // Nothing is left behind in the folder.
        if (std::filesystem::exists(folder)) {
            EXPECT_EQ(listFolder(folder), "");
        }
    }
}

// With a known length each report carries the full size as total, here 307200. With chunked
// sending the total is simply the count so far, so both forms end with the same pair and a reader
// cannot take an equal pair for the end.
TEST_F(Transport, DownloadProgressCountsReceivedBytes) {
    const std::string payload(300 * 1024, 'd');
    HttpTestServer server;
    server.server().Get("/known", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= payload.size()) {
                sink.done();
                return true;
            }
            sink.write(payload.data() + offset, std::min<size_t>(8 * 1024, payload.size() - offset));
            return true;
        });
    });
    ASSERT_TRUE(server.start());
    TempDir dir;
    const int64_t size = static_cast<int64_t>(payload.size());
    for (const std::string path : {"/known", "/chunked"}) {
        SCOPED_TRACE(path);
        Outcome out;
        auto handle = transport().httpDownloadRequestWithURL(server.url(path), {}, 10, out.progressHandler(),
                                                             out.downloadCompletion(), dir.path());
        ASSERT_TRUE(out.wait());
        ASSERT_EQ(out.status, 200);
        std::lock_guard<std::mutex> guard(out.mutex);
        ASSERT_FALSE(out.progress.empty());
        EXPECT_EQ(out.progress.back(), std::make_pair(size, size));
        for (size_t i = 0; i < out.progress.size(); ++i) {
            const auto [total, done] = out.progress[i];
            if (path == "/known") {
                EXPECT_EQ(total, size);
            } else {
                EXPECT_EQ(total, done);  // unknown length: (n, n)
            }
            if (i > 0) {
                EXPECT_LT(out.progress[i - 1].second, done);
            }
        }
    }
}

TEST_F(Transport, CancelEndsTheTransferAndStopsProgress) {
    // Lets the endless handler finish at the end of the test. It is declared before the server
    // because the handler reads it.
    std::atomic<bool> stop{false};
    HttpTestServer server;
    server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            if (stop.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sink.write("0123456789", 10);
            return true;
        });
    });
    ASSERT_TRUE(server.start());
    TempDir dir;
    Outcome out;
    std::atomic<int> reports{0};
    std::atomic<bool> afterInvalid{false};
    std::atomic<int> lateReports{0};
    auto handle = transport().httpDownloadRequestWithURL(
        server.url("/endless"), {}, 10,
        [&](int64_t, int64_t) {
            reports.fetch_add(1);
            if (afterInvalid.load()) lateReports.fetch_add(1);
        },
        out.downloadCompletion(), dir.path());
    // Three reports prove that data is flowing, so the cancel hits a running transfer and not one
    // that is still connecting. The loop gives up after about 4 seconds.
    for (int i = 0; i < 2000 && reports.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(reports.load(), 3);
    handle->cancel();
    // Set after cancel has returned, so a late report is one that looks at the flag after that
    // point. The count has to stay 0: once cancel returns, the caller may free what the progress
    // function uses.
    afterInvalid.store(true);
    ASSERT_TRUE(out.wait(5000));
    // A cancelled transfer still calls its completion, with curl's abort code and no file, so the
    // owner gets an end in this case too.
    EXPECT_EQ(out.errorCode(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_FALSE(out.tempPath);
    EXPECT_EQ(lateReports.load(), 0);
    EXPECT_EQ(listFolder(dir.path()), "");  // the partial temporary file is gone
    stop.store(true);
}

// A cancel on one thread (a logout) and the end of observing on another (the transfer's owner)
// at the same moment: each returns with no report running or to come. The handle's own state is
// shared by both callers; the thread sanitizer sees a race on it.
TEST_F(Transport, CancelAndEndOfObservingFromTwoThreadsAtOnceLeaveNoReport) {
    std::atomic<bool> stop{false};
    HttpTestServer server;
    server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            if (stop.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the server's pace
            sink.write("0123456789", 10);
            return true;
        });
    });
    ASSERT_TRUE(server.start());
    TempDir dir;
    Outcome out;
    std::promise<void> reporting;
    std::atomic<int> reports{0};
    std::atomic<bool> ended{false};
    std::atomic<int> lateReports{0};
    auto handle = transport().httpDownloadRequestWithURL(
        server.url("/endless"), {}, 10,
        [&](int64_t, int64_t) {
            // fetch_add returns the count before adding, so 2 marks the third report. Testing for
            // equality matters: a second set_value on the promise would throw.
            if (reports.fetch_add(1) == 2) reporting.set_value();
            if (ended.load()) lateReports.fetch_add(1);
        },
        out.downloadCompletion(), dir.path());
    ASSERT_EQ(reporting.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::promise<void> go;
    // Both threads block on the same future, so one set_value releases them together and the two
    // calls can overlap.
    std::shared_future<void> start = go.get_future().share();
    std::thread canceller([&] {
        start.wait();
        handle->cancel();
    });
    std::thread owner([&] {
        start.wait();
        handle->invalid();
    });
    go.set_value();
    canceller.join();
    owner.join();
    // Follows both joins, so cancel and invalid have returned by now and a report that sees the
    // flag breaks the promise of either.
    ended.store(true);
    ASSERT_TRUE(out.wait());
    // The abort code is expected whichever call came first: ending the observation stops the
    // reports but neither undoes the cancel nor swallows the completion.
    EXPECT_EQ(out.errorCode(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(lateReports.load(), 0);
    stop.store(true);
}

TEST_F(Transport, SilenceLongerThanTheTimeoutEndsTheTransfer) {
    // At this scale the nominal 30 seconds pass in about 0.3 real seconds, while the wait below
    // stays at 10 real seconds.
    platform::ScopedTimeScale scale(0.01);
    RawHttpServer raw([](const std::string&) { return std::string(); });  // never answers
    ASSERT_TRUE(raw.ok());
    Outcome out;
    const auto start = platform::Clock::now();
    auto handle = transport().httpRequestWithURL(raw.url("/stall"), "GET", {}, "", 30, out.completion());
    ASSERT_TRUE(out.wait(10000));
    EXPECT_EQ(out.errorCode(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(out.status, 0);
    // The bound is 27000 ms, a tenth below the nominal time, which leaves room for rounding in the
    // scaled clock and still catches a time-out that fires far too early.
    EXPECT_GE(platform::Clock::elapsedMs(start), 30 * 1000 * 9 / 10);  // not before the nominal 30 s
    EXPECT_TRUE(raw.waitForPeerClosed(1, 5000));                      // the connection was dropped
}

// Goes from no trust to trust in the test CA, then to a certificate for the wrong host and to a CA
// file that is missing. One thing changes from step to step, so each error has a single cause.
TEST_F(Transport, TlsVerifiesPeerAndHostAndTrustsTheExtraCa) {
    ASSERT_EQ(TestPki::get().error, "");
    HttpTestServer good(HttpTestServer::Tls::Server);
    good.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    ASSERT_TRUE(good.start());
    HttpTestServer wrong(HttpTestServer::Tls::WrongHost);
    wrong.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    ASSERT_TRUE(wrong.start());

    // The Outcome sits on the heap because the completion holds its address and its mutex can be
    // neither copied nor moved, so it could not be returned by value.
    auto get = [](const std::string& url) {
        auto out = std::make_shared<Outcome>();
        auto handle = transport().httpRequestWithURL(url, "GET", {}, "", 10, out->completion());
        EXPECT_TRUE(out->wait());
        return out;
    };
    // The system store alone does not know the test CA.
    auto untrusted = get(good.url("/hello"));
    EXPECT_EQ(untrusted->errorCode(), CURLE_PEER_FAILED_VERIFICATION);

    transport().setCABundlePath(TestPki::get().caFile);
    // The certificate has to match both the numeric address and the name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto ok = get(good.url("/hello", host));
        EXPECT_EQ(ok->status, 200) << host;
        EXPECT_FALSE(ok->error) << (ok->error ? ok->error->description : "");
        EXPECT_EQ(ok->text, std::optional<std::string>("hi"));
    }
    // Signed by the trusted CA, but for another host name.
    auto wrongHost = get(wrong.url("/hello"));
    // The CA is trusted at this point, so the failure can come only from the check of the host
    // name.
    EXPECT_EQ(wrongHost->errorCode(), CURLE_PEER_FAILED_VERIFICATION);

    // A CA file that cannot be loaded fails the connection instead of trusting less or more.
    TempDir dir;
    transport().setCABundlePath(dir.file("missing.pem"));
    auto badFile = get(good.url("/hello"));
    // The same server was reached just before. A transfer riding on a connection left open from
    // then would succeed, so the changed path has to lead to a new check.
    EXPECT_EQ(badFile->errorCode(), CURLE_SSL_CACERT_BADFILE);
}

// Three redirects are tried: https to http is refused, https to https and http to http are
// followed. The hit counter on the plain server shows whether a request really went out.
TEST_F(Transport, HttpsNeverFollowsARedirectToHttp) {
    ASSERT_EQ(TestPki::get().error, "");
    std::atomic<int> plainHits{0};
    HttpTestServer plain;
    plain.server().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
        plainHits.fetch_add(1);
        res.set_content("plain", "text/plain");
    });
    ASSERT_TRUE(plain.start());
    HttpTestServer secure(HttpTestServer::Tls::Server);
    secure.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("/target"));
    });
    secure.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
        // A target without scheme and host is resolved against the current address, so this one
        // stays on https and on the same server.
        res.set_redirect("/target");
    });
    secure.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secure", "text/plain");
    });
    ASSERT_TRUE(secure.start());
    transport().setCABundlePath(TestPki::get().caFile);

    Outcome refused;
    auto h1 = transport().httpRequestWithURL(secure.url("/to-http"), "GET", {}, "", 10, refused.completion());
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.errorCode(), kHTTPErrorInsecureRedirect);
    // The refusal has to come before the plain server is asked, since an error raised afterwards
    // would already have sent the request unencrypted.
    EXPECT_EQ(plainHits.load(), 0);

    Outcome followed;
    auto h2 = transport().httpRequestWithURL(secure.url("/to-https"), "GET", {}, "", 10, followed.completion());
    ASSERT_TRUE(followed.wait());
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.text, std::optional<std::string>("secure"));

    // A plain http request may be redirected (here to the same plain server).
    Outcome plainRedirect;
    RawHttpServer redirector([&](const std::string&) {
        return RawHttpServer::answer(302, "", "Location: " + plain.url("/target") + "\r\n");
    });
    auto h3 = transport().httpRequestWithURL(redirector.url("/go"), "GET", {}, "", 10, plainRedirect.completion());
    ASSERT_TRUE(plainRedirect.wait());
    EXPECT_EQ(plainRedirect.status, 200);
    EXPECT_EQ(plainRedirect.text, std::optional<std::string>("plain"));
    // The one hit belongs to the allowed redirect just above, so the refused one has not arrived
    // late either.
    EXPECT_EQ(plainHits.load(), 1);
}

TEST_F(Transport, ThrowingCallbacksDoNotStopTheTransport) {
    HttpTestServer server;
    server.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(50000, 'f'), "application/octet-stream");
    });
    ASSERT_TRUE(server.start());
    TempDir dir;
    std::atomic<int> thrown{0};
    // The first request's completion may run after the rest of the test: it is waited for below.
    auto firstCompleted = std::make_shared<std::promise<void>>();
    // Taken before the request starts; the completion keeps the promise alive through its shared
    // pointer, even if the test is still busy elsewhere.
    auto firstDone = firstCompleted->get_future();
    auto h1 = transport().httpRequestWithURL(server.url("/f"), "GET", {}, "", 10,
                                             [&thrown, firstCompleted](long, const std::optional<std::string>&,
                                                                       const std::optional<QVHTTPError>&) {
                                                 thrown.fetch_add(1);
                                                 // Signals before throwing, because nothing after the
                                                 // throw would run and the wait at the end would then
                                                 // time out.
                                                 firstCompleted->set_value();
                                                 throw std::runtime_error("completion fails");
                                             });
    Outcome out;
    auto h2 = transport().httpDownloadRequestWithURL(
        server.url("/f"), {}, 10,
        [&](int64_t, int64_t) {
            thrown.fetch_add(1);
            // An int is no std::exception, so a handler for that type alone would let it escape
            // from the progress call.
            throw 42;
        },
        out.downloadCompletion(), dir.path());
    ASSERT_TRUE(out.wait());
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.tempContent.size(), 50000u);  // the throwing progress function did not end it
    // The transport still serves new transfers after both threw.
    Outcome after;
    auto h3 = transport().httpRequestWithURL(server.url("/f"), "GET", {}, "", 10, after.completion());
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(after.status, 200);
    ASSERT_EQ(firstDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // One throw comes from the completion and at least one from the progress function, whose
    // number of calls depends on how the data arrives.
    EXPECT_GE(thrown.load(), 2);
}

TEST_F(Transport, AnswerTextIsBoundedInMemory) {
    // One byte over the limit is the smallest body that has to be refused.
    const std::string huge(static_cast<size_t>(kHttpMaxResponseBytes) + 1, 'h');
    HttpTestServer server;
    server.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(huge, "application/octet-stream");
    });
    ASSERT_TRUE(server.start());
    // Each transfer ends by itself, at the latest by its own time-out: the test waits for that
    // outcome, with a bound beyond the time-out.
    constexpr int kTimeoutSec = 30;
    // Comes to 60000 ms, twice the transfer's own time-out, so a slow transfer ends with its own
    // error and is not cut short by the test.
    constexpr int kOutcomeBoundMs = 2 * kTimeoutSec * 1000;
    Outcome out;
    auto handle =
        transport().httpRequestWithURL(server.url("/huge"), "GET", {}, "", kTimeoutSec, out.completion());
    ASSERT_TRUE(out.wait(kOutcomeBoundMs));
    EXPECT_EQ(out.errorCode(), CURLE_FILESIZE_EXCEEDED);
    // The part received up to the limit is not handed over as if it were the answer.
    EXPECT_FALSE(out.text);

    // A download of the same size goes to a file and is not bounded by that limit.
    TempDir dir;
    Outcome down;
    auto h2 = transport().httpDownloadRequestWithURL(server.url("/huge"), {}, kTimeoutSec, nullptr,
                                                     down.downloadCompletion(), dir.path());
    ASSERT_TRUE(down.wait(kOutcomeBoundMs));
    EXPECT_EQ(down.status, 200);
    EXPECT_FALSE(down.error);
    EXPECT_EQ(down.tempContent.size(), huge.size());
}

// Throws inside the transport's loop, outside any transfer, and then checks two things: requests
// are still served, and each fault has left exactly one log line.
TEST_F(Transport, AFaultOfTheLoopIsLoggedAndTheTransportGoesOn) {
    struct Lines : QVLogCallbackInterface {
        std::mutex mutex;
        std::vector<std::string> lines;
        // May be called on another thread than the test's, so the lines are guarded here and in
        // the count below.
        void onLogLine(const std::string& line) override {
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back(line);
        }
        size_t with(const std::string& text) {
            std::lock_guard<std::mutex> guard(mutex);
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
        }
    } captured;
    // Registers a pointer to a local object, so it has to be removed again before the test
    // returns.
    QVLog::getInstance()->addLogCallback(&captured);

    HttpTestServer server;
    server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    ASSERT_TRUE(server.start());
    // Faults outside any transfer: a standard exception and one of another type.
    transport().runOnTransportThread([] { throw std::runtime_error("loop-fault-check"); });
    // Has no message to log, so its line is recognised below by the common prefix alone.
    transport().runOnTransportThread([] { throw 7; });
    for (int round = 0; round < 2; ++round) {
        Outcome out;
        auto handle = transport().httpRequestWithURL(server.url("/ok"), "GET", {}, "", 10, out.completion());
        ASSERT_TRUE(out.wait());
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.text.value_or(""), "ok");
    }
    // Comes before the removal: lines still waiting in the log would otherwise miss the callback
    // and the counts would be too low.
    ASSERT_TRUE(QVLog::getInstance()->flush());
    QVLog::getInstance()->removeLogCallback(&captured);
    EXPECT_EQ(captured.with("HttpTransport: loop threw: loop-fault-check"), 1u);
    // The shorter text also matches the line counted above, so 2 stands for one line for each
    // fault, not for two more lines.
    EXPECT_EQ(captured.with("HttpTransport: loop threw"), 2u);
}
