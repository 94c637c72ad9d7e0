/*
 * Drives QVHttpRequest through its REST, upload and download calls, mostly against servers started
 * inside the test process, and checks the returned code, the caller's response text, the bytes
 * sent and the files left on disk. A non-negative result is an HTTP status, with a 206 download
 * reported as 200, and a negative one is a failure group. HttpTestServer serves routed answers,
 * while RawHttpServer keeps the raw request text and can answer with malformed, short or no data.
 * Tests that wait for time-outs shrink real time with ScopedTimeScale and measure with
 * platform::Clock in nominal milliseconds. The CA bundle path is shared by the whole process, so
 * the fixture clears it around each of its tests.
 */
#include "src/http/qvhttprequest.h"

#include "platform/clock.h"
#include "src/http/qvhttptransport.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_env.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace quorvel;
using quorvel::test::ClosedPort;
using quorvel::test::HttpTestServer;
using quorvel::test::RawHttpServer;
using quorvel::test::readFile;
using quorvel::test::TempDir;
using quorvel::test::TestPki;
using quorvel::test::writeFile;

namespace {

using Params = QVMap<std::string, QVAttributeValue>;
using Lines = QVVector<std::string>;

// Requests go through the one shared manager, so a CA path set by one test would still apply in
// the next. Clearing it on both sides keeps the result independent of test order, and TearDown
// also runs after a failed ASSERT.
class HttpRequest : public ::testing::Test {
protected:
    void SetUp() override { QVHTTPRequestManager::sharedManager().setCABundlePath(""); }
    void TearDown() override { QVHTTPRequestManager::sharedManager().setCABundlePath(""); }
};

// What the JSON server saw of the last request.
struct Seen {
    // Guards all the fields below: the route handler writes them on a server thread while the test
    // reads them on its own.
    std::mutex mutex;
    std::string method;
    std::string body;
    // True when the request carried body framing, even for a body of zero bytes. An empty `body`
    // alone could not tell "no body" from "empty body".
    bool hasBody = false;
    std::map<std::string, std::string> headers;
    int count = 0;
};

// A plain server that records every request to /json and answers with a fixed JSON text.
void addRecordingRoutes(httplib::Server& server, Seen& seen) {
    // The handler keeps a reference to `seen`, so the Seen object must be declared before the
    // server in each test. Locals are destroyed in reverse order, and the server then goes first.
    auto record = [&seen](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> guard(seen.mutex);
        seen.method = req.method;
        seen.body = req.body;
        seen.hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        // Without this clear, a Content-Type from an earlier request would still be found when a
        // later one is checked.
        seen.headers.clear();
        // Plain map keys are case-sensitive and hold one value per name, so lookups must use the
        // spelling that was sent, and a repeated header keeps just the last value visited.
        for (const auto& [k, v] : req.headers) seen.headers[k] = v;
        ++seen.count;
        res.set_content("{\"answer\":42}", "application/json");
    };
    server.Get("/json", record).Post("/json", record).Put("/json", record).Delete("/json", record);
    server.Get("/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

// Finds the header in raw request text by the line break before its name and the one after its
// value, ignoring case. For name "a" it matches "\r\na: b:c\r\n" but not "Accept", since ": " must
// follow the name. The name goes into the pattern unescaped, so it must not contain regex
// metacharacters. A missing header gives "<absent>", which keeps it distinct from one with an
// empty value.
std::string headerValue(const std::string& request, const std::string& name) {
    std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch m;
    return std::regex_search(request, m, re) ? m[1].str() : std::string("<absent>");
}

// Each name is followed by one space, so a folder holding just file.bin gives "file.bin " and an
// empty one gives "". The directory order is unspecified, so an exact comparison is dependable
// only for folders with at most one entry. Callers use it to show that no temporary file stayed
// behind.
std::string listFolder(const std::string& folder) {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names += entry.path().filename().string() + " ";
    return names;
}

}  // namespace

// Checks how parameters and jsonBody merge into one object and how that object picks the method.
// With no explicit method, an object with at least one member gives POST and an empty one gives
// GET without a body. An explicit method is used as given.
TEST_F(HttpRequest, JsonGetAndPostFollowTheBody) {
    Seen seen;
    HttpTestServer server;
    addRecordingRoutes(server.server(), seen);
    ASSERT_TRUE(server.start());

    struct Case {
        std::string name;
        Params params;
        std::string jsonBody;
        std::string method;
        std::string expectedMethod;
        std::string expectedBody;
    };
    Params none;
    Params one;
    one.set("a", QVAttributeValue(std::string("x")));
    // Four parameters are set but none can be written: a null, a char, an unsigned long long and a
    // text that does not parse as JSON. The object therefore stays empty and the request falls
    // back to GET, just as with no parameters.
    Params onlySkipped;
    onlySkipped.set("n", QVAttributeValue());
    onlySkipped.set("c", QVAttributeValue('c'));
    onlySkipped.set("u64", QVAttributeValue(static_cast<unsigned long long>(5)));
    onlySkipped.set("bad", QVAttributeValue(QVJsonString("{not json")));
    Params kinds;
    kinds.set("b", QVAttributeValue(true));
    kinds.set("d", QVAttributeValue(0.25));
    // The expected text is 0.1. Widening this float to double first and printing that in full
    // would give 0.10000000149..., so the float must be formatted at its own precision.
    kinds.set("f", QVAttributeValue(0.1f));
    kinds.set("i", QVAttributeValue(-3));
    // This is -(2^53 + 1), which a double cannot hold: it would round to -9007199254740992. The
    // exact digits in the expected body show that 64-bit integers do not pass through a double.
    kinds.set("i64", QVAttributeValue(static_cast<long long>(-9007199254740993LL)));
    kinds.set("j", QVAttributeValue(QVJsonString("{\"k\":[1,2,null]}")));
    // A parameter may be any valid JSON value, including a bare string. That differs from
    // jsonBody, where the cases below show an array being ignored as a whole.
    kinds.set("js", QVAttributeValue(QVJsonString("\"top-level scalar\"")));
    kinds.set("l", QVAttributeValue(std::vector<std::string>{"x", "y"}));
    // Covers escaping: the quote and the line break must come out as \" and \n, while the two
    // UTF-8 bytes C3 A9 pass through unescaped.
    kinds.set("s", QVAttributeValue(std::string("t\"\n\xC3\xA9")));
    // 4000000000 is above the largest 32-bit signed value, 2147483647, so it would turn negative
    // if it were handled as an int.
    kinds.set("u", QVAttributeValue(4000000000u));
    // The six z entries are of kinds that are left out of the body. The expected text ends after
    // "u", so a skipped kind must neither add a member nor stop the others from being written.
    kinds.set("zc", QVAttributeValue('z'));
    kinds.set("zuc", QVAttributeValue(static_cast<unsigned char>(1)));
    kinds.set("zs", QVAttributeValue(static_cast<short>(2)));
    kinds.set("zus", QVAttributeValue(static_cast<unsigned short>(3)));
    kinds.set("zu64", QVAttributeValue(static_cast<unsigned long long>(4)));
    kinds.set("znull", QVAttributeValue());
    Params withA;
    withA.set("a", QVAttributeValue(1));
    withA.set("b", QVAttributeValue(2));

    // In the merge case, parameters {a:1, b:2} and jsonBody {"a":{"n":true},"c":[]} give
    // {"a":{"n":true},"b":2,"c":[]}: jsonBody wins for a, b survives and c is added. A jsonBody
    // that is an array or does not parse contributes nothing, so "{oops" without parameters ends
    // as a GET.
    const Case cases[] = {
        {"no parameters: GET without body", none, "", "", "GET", ""},
        {"one text: POST", one, "", "", "POST", "{\"a\":\"x\"}"},
        {"only skipped kinds: GET", onlySkipped, "", "", "GET", ""},
        {"every kind",
         kinds, "", "", "POST",
         "{\"b\":true,\"d\":0.25,\"f\":0.1,\"i\":-3,\"i64\":-9007199254740993,\"j\":{\"k\":[1,2,null]},"
         "\"js\":\"top-level scalar\",\"l\":[\"x\",\"y\"],\"s\":\"t\\\"\\n\xC3\xA9\",\"u\":4000000000}"},
        {"jsonBody member replaces a parameter", withA, "{\"a\":{\"n\":true},\"c\":[]}", "", "POST",
         "{\"a\":{\"n\":true},\"b\":2,\"c\":[]}"},
        {"jsonBody alone", none, "{\"only\":1}", "", "POST", "{\"only\":1}"},
        {"jsonBody array ignored", withA, "[1,2]", "", "POST", "{\"a\":1,\"b\":2}"},
        {"jsonBody not JSON ignored", none, "{oops", "", "GET", ""},
        {"explicit PUT", one, "", "PUT", "PUT", "{\"a\":\"x\"}"},
        {"explicit DELETE", none, "", "DELETE", "DELETE", ""},
        {"explicit GET", none, "", "GET", "GET", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVHttpRequest request(server.url("/json"), Lines(), c.params, 20);
        request.jsonBody = c.jsonBody;
        // A non-empty start value shows that the answer replaces the caller's text instead of
        // being appended to it.
        std::string response = "unchanged";
        EXPECT_EQ(request.performWithMethod(response, c.method), 200);
        EXPECT_EQ(response, "{\"answer\":42}");
        EXPECT_EQ(request.getErrorDesc(), "");
        std::lock_guard<std::mutex> guard(seen.mutex);
        EXPECT_EQ(seen.method, c.expectedMethod);
        EXPECT_EQ(seen.body, c.expectedBody);
        // Missing body framing is required just for GET. The DELETE case has an empty body too,
        // but whether it announces a length of zero is left open.
        if (c.expectedBody.empty() && c.expectedMethod == "GET") {
            EXPECT_FALSE(seen.hasBody);
        }
        EXPECT_EQ(seen.headers.count("Content-Type"), 0u);  // only when the caller asks for one
    }

    // perform() is performWithMethod with an empty method.
    QVHttpRequest post(server.url("/json"), Lines(std::vector<std::string>{"Content-Type:application/json"}), one, 20);
    std::string response;
    EXPECT_EQ(post.perform(response), 200);
    // This guard lives to the end of the test, so no further request to /json may be added below
    // it: the handler would block on the same mutex.
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.headers["Content-Type"], "application/json");
}

// A 204 has no body, and the caller's string must then stay as it was rather than be cleared.
// Callers that reuse a string therefore have to look at the status before trusting its content.
TEST_F(HttpRequest, AnswerWithoutTextLeavesTheResponseAsItWas) {
    Seen seen;
    HttpTestServer server;
    addRecordingRoutes(server.server(), seen);
    ASSERT_TRUE(server.start());
    QVHttpRequest request(server.url("/nocontent"), Lines(), Params(), 20);
    std::string response = "caller's text";
    EXPECT_EQ(request.perform(response), 204);
    EXPECT_EQ(response, "caller's text");
}

TEST_F(HttpRequest, HeaderLinesSplitAtTheFirstColon) {
    RawHttpServer raw([](const std::string&) { return RawHttpServer::answer(200, "{}"); });
    ASSERT_TRUE(raw.ok());
    // Each line is cut at its first colon, so "a:b:c" becomes name a with value b:c. Lines without
    // a colon, with an empty value or with an empty name are dropped without failing the request.
    // For a repeated name the last line wins.
    Lines lines(std::vector<std::string>{"Accept:application/json", "a:b:c", "nocolon", "ending:", ":starting",
                                         "X-Dup:first", "X-Dup:second", "Authorization:Bearer tok"});
    QVHttpRequest request(raw.url("/h"), lines, Params(), 20);
    std::string response;
    ASSERT_EQ(request.perform(response), 200);
    const auto requests = raw.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& sent = requests[0];
    EXPECT_EQ(headerValue(sent, "Accept"), "application/json");
    EXPECT_EQ(headerValue(sent, "a"), "b:c");
    EXPECT_EQ(headerValue(sent, "X-Dup"), "second");
    EXPECT_EQ(headerValue(sent, "Authorization"), "Bearer tok");
    EXPECT_EQ(sent.find("nocolon"), std::string::npos);
    // The preceding line break limits the search to the start of a header line, where the dropped
    // name would stand.
    EXPECT_EQ(sent.find("\r\nending"), std::string::npos);
    EXPECT_EQ(sent.find("starting"), std::string::npos);
    EXPECT_EQ(sent.find("X-Dup: first"), std::string::npos);
}

// A CR, LF or NUL in a header's name or value must fail the whole transfer with -1, even when the
// other lines are valid. This differs from lines that merely lack a name or value, which are
// skipped.
TEST_F(HttpRequest, HeaderWithLineBreakOrNulFailsBeforeAnythingIsSent) {
    RawHttpServer raw([](const std::string&) { return RawHttpServer::answer(200, "{}"); });
    ASSERT_TRUE(raw.ok());
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f.jpg"), "jpeg"));
    // The entries with a NUL are built with an explicit length, because the constructor from a
    // plain literal would stop at the NUL and leave an ordinary string. The last two entries put
    // the forbidden characters into the name rather than the value.
    const std::string bad[] = {
        "X-Inject:v\r\nX-Evil: 1", "X-Inject:v\nX", "X-Inject:v\rX", std::string("X-Inject:v\0X", 11),
        "X-In\r\nject:v",          std::string("X\0:v", 4),
    };
    for (const auto& line : bad) {
        SCOPED_TRACE(testing::PrintToString(line));
        Lines lines(std::vector<std::string>{"Accept:application/json", line});

        QVHttpRequest rest(raw.url("/r"), lines, Params(), 20);
        std::string response = "kept";
        EXPECT_EQ(rest.perform(response), -1);
        EXPECT_EQ(response, "kept");
        EXPECT_NE(rest.getErrorDesc().find("header refused"), std::string::npos) << rest.getErrorDesc();
        // The description must stay on one line even though the refused header itself may contain
        // line breaks.
        EXPECT_EQ(rest.getErrorDesc().find('\n'), std::string::npos);

        QVHttpRequest up(raw.url("/u"), lines, dir.file("f.jpg"), "f.jpg", 20);
        EXPECT_EQ(up.upload(response), -1);

        QVHttpRequest down(raw.url("/d"), lines, dir.file("target"), 20);
        EXPECT_EQ(down.download(), -1);
        EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
    }
    // Six bad lines, each tried as a REST call, an upload and a download, make 18 transfers, and
    // none of them may even open a connection.
    EXPECT_EQ(raw.connections(), 0);
}

TEST_F(HttpRequest, UploadSendsTheFileAsMultipartWithRestrictAccess) {
    RawHttpServer raw([](const std::string&) { return RawHttpServer::answer(200, "{\"url\":\"/files/1\"}"); });
    ASSERT_TRUE(raw.ok());
    TempDir dir;
    // The length 13 is needed because the content contains a NUL: eight signature bytes, the NUL
    // and "data". It shows that the file is sent by size and not as a C string.
    const std::string content("\x89PNG\r\n\x1A\n\0data", 13);
    ASSERT_TRUE(writeFile(dir.file("picture.JPG"), content));

    // The caller's restrict-access:false is there to be overruled: an upload sends the value true
    // whatever the caller supplied. The display name contains quotes, which have to appear escaped
    // with backslashes in the part header.
    QVHttpRequest request(raw.url("/chatfiles"),
                          Lines(std::vector<std::string>{"Authorization:Bearer t", "restrict-access:false"}),
                          dir.file("picture.JPG"), "my \"holiday\".jpg", 300);
    std::string response;
    std::vector<std::pair<double, double>> progress;
    EXPECT_EQ(request.upload(response, [&](double total, double done) { progress.emplace_back(total, done); }), 200);
    EXPECT_EQ(response, "{\"url\":\"/files/1\"}");

    const auto requests = raw.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& sent = requests[0];
    EXPECT_EQ(headerValue(sent, "restrict-access"), "true");
    EXPECT_EQ(headerValue(sent, "Authorization"), "Bearer t");
    std::smatch m;
    const std::string contentType = headerValue(sent, "Content-Type");
    // The boundary is generated for the request, so it is captured here and used to rebuild the
    // exact body expected below. The match object points into contentType, which is why that value
    // is held in a named variable.
    ASSERT_TRUE(std::regex_match(contentType, m, std::regex("multipart/form-data; boundary=(Boundary\\+[0-9A-F]{16})")));
    const std::string boundary = m[1].str();
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"my \\\"holiday\\\".jpg\""
                                 "\r\nContent-Type: image/jpeg\r\n\r\n" +
                                 content + "\r\n--" + boundary + "--\r\n";
    // Compares as a plain boolean so that a mismatch does not print the binary body. Adding 4
    // skips the blank line that ends the headers.
    EXPECT_TRUE(sent.substr(sent.find("\r\n\r\n") + 4) == expected);
    EXPECT_EQ(headerValue(sent, "Content-Length"), std::to_string(expected.size()));
    ASSERT_FALSE(progress.empty());
    // Progress counts the whole multipart body, with boundaries and part headers, so the final
    // total is larger than the 13 bytes of the file.
    EXPECT_EQ(progress.back(), std::make_pair(double(expected.size()), double(expected.size())));
}

// Missing input is found before any connection is made and gives -1: a file that does not exist,
// an empty path or an empty URL.
TEST_F(HttpRequest, UploadOfAMissingFileFailsWithoutContactingTheServer) {
    RawHttpServer raw([](const std::string&) { return RawHttpServer::answer(200, "{}"); });
    ASSERT_TRUE(raw.ok());
    TempDir dir;
    std::string response;
    QVHttpRequest missing(raw.url("/u"), Lines(), dir.file("nothing.jpg"), 300);
    EXPECT_EQ(missing.upload(response), -1);
    // The explicit std::string() selects the constructor that takes a file path, whereas Params()
    // in the same position selects the REST one.
    QVHttpRequest noPath(raw.url("/u"), Lines(), std::string(), 300);
    EXPECT_EQ(noPath.upload(response), -1);
    ASSERT_TRUE(writeFile(dir.file("x"), "x"));
    QVHttpRequest noUrl("", Lines(), dir.file("x"), 300);
    EXPECT_EQ(noUrl.upload(response), -1);
    QVHttpRequest restNoUrl("", Lines(), Params(), 20);
    EXPECT_EQ(restNoUrl.perform(response), -1);
    QVHttpRequest downloadNoPath(raw.url("/d"), Lines(), std::string(), 300);
    EXPECT_EQ(downloadNoPath.download(), -1);
    EXPECT_EQ(raw.connections(), 0);
}

TEST_F(HttpRequest, DownloadPutsTheBodyInPlaceAndReports200) {
    const std::string body(64 * 1024 + 5, 'b');
    HttpTestServer server;
    server.server().Get("/full", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.server().Get("/partial", [](const httplib::Request&, httplib::Response& res) {
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-3/100");
        res.set_content("part", "application/octet-stream");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("{\"error\":\"not found\"}", "application/json");
    });
    ASSERT_TRUE(server.start());
    TempDir dir;

    // 206 becomes 200; the folder that does not exist yet is created; the file is private.
    const std::string nested = dir.file("a/b/c/file.bin");
    QVHttpRequest partial(server.url("/partial"), Lines(), nested, 300);
    EXPECT_EQ(partial.download(), 200);
    EXPECT_EQ(readFile(nested), "part");
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must allow reading and
    // writing by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(listFolder(dir.file("a/b/c")), "file.bin ");

    // An older file is replaced; progress reaches (size, size).
    std::vector<std::pair<double, double>> progress;
    QVHttpRequest full(server.url("/full"), Lines(), nested, 300);
    EXPECT_EQ(full.download([&](double total, double done) { progress.emplace_back(total, done); }), 200);
    EXPECT_TRUE(readFile(nested) == body);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(double(body.size()), double(body.size())));
    EXPECT_EQ(listFolder(dir.file("a/b/c")), "file.bin ");

    // 404 leaves the target untouched and leaves nothing behind.
    ASSERT_TRUE(writeFile(nested, "old content"));
    QVHttpRequest missing(server.url("/missing"), Lines(), nested, 300);
    // The error's JSON body must not reach the target: a status other than success is returned as
    // it is, and the old file survives.
    EXPECT_EQ(missing.download(), 404);
    EXPECT_EQ(readFile(nested), "old content");
    EXPECT_EQ(listFolder(dir.file("a/b/c")), "file.bin ");

    // 404 into a folder that does not exist creates nothing.
    QVHttpRequest missingNew(server.url("/missing"), Lines(), dir.file("new/file.bin"), 300);
    EXPECT_EQ(missingNew.download(), 404);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
}

// maxBytes is an inclusive limit: the 20000-byte body passes at 20000 and fails at 19999. Zero
// means no limit. The rule has to hold with an announced length and also for a chunked body, whose
// size is known only as it arrives. A refused download keeps the old file and leaves no partial
// one.
TEST_F(HttpRequest, DownloadLongerThanItsAnnouncedLengthFails) {
    const std::string body(20000, 'd');
    HttpTestServer server;
    server.server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    // No Content-Length: the body is sent in chunks until it ends.
    server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // The provider is called repeatedly after the handler has returned, each time with the
        // offset reached so far. The 20000 bytes go out as 20 pieces of 1000, and the call at
        // offset 20000 ends the body.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset < body.size()) {
                sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
            } else {
                sink.done();
            }
            return true;
        });
    });
    ASSERT_TRUE(server.start());
    TempDir dir;
    struct Case {
        const char* path;
        int64_t maxBytes;
        bool whole;
    } cases[] = {
        {"/sized", 20000, true},   {"/sized", 19999, false}, {"/sized", 10, false},
        {"/chunked", 20000, true}, {"/chunked", 19999, false}, {"/chunked", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " at most " + std::to_string(c.maxBytes));
        ASSERT_TRUE(writeFile(dir.file("file.bin"), "old content"));
        QVHttpRequest request(server.url(c.path), Lines(), dir.file("file.bin"), 300);
        request.maxBytes = c.maxBytes;
        const int64_t status = request.download();
        if (c.whole) {
            EXPECT_EQ(status, 200);
            EXPECT_TRUE(readFile(dir.file("file.bin")) == body);
        } else {
            EXPECT_LT(status, 0);
            EXPECT_NE(request.getErrorDesc().find("larger than"), std::string::npos) << request.getErrorDesc();
            EXPECT_EQ(readFile(dir.file("file.bin")), "old content");
        }
        EXPECT_EQ(listFolder(dir.path()), "file.bin ");
    }
}

TEST_F(HttpRequest, DownloadThatCannotMoveIntoPlaceGivesMinus2) {
    HttpTestServer server;
    server.server().Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    ASSERT_TRUE(server.start());
    TempDir dir;
    // The target is a folder with content: the move fails and the folder stays as it was.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("target")));
    ASSERT_TRUE(writeFile(dir.file("target/keep"), "keep"));
    // The body itself arrives complete, so only the last step, the move onto the target, can fail.
    // It has its own result, -2, and the folder listing shows that the downloaded file was removed
    // again.
    QVHttpRequest request(server.url("/f"), Lines(), dir.file("target"), 300);
    EXPECT_EQ(request.download(), -2);
    EXPECT_EQ(readFile(dir.file("target/keep")), "keep");
    EXPECT_EQ(listFolder(dir.path()), "target ");
}

// A 200 status line is no success by itself: when the body then breaks off, stalls or cannot be
// stored, the download must return the failure code and not the status already received.
TEST_F(HttpRequest, DownloadThatFailsAfterItsHeadersReportsTheFailureAndKeepsTheTarget) {
    // The server promises 1000 bytes and sends 10.
    const std::string shortAnswer =
        "HTTP/1.1 200 X\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789";
    RawHttpServer cutShort([&](const std::string&) { return shortAnswer; });
    ASSERT_TRUE(cutShort.ok());
    RawHttpServer stalled([&](const std::string&) { return shortAnswer; });
    // Sends the same short answer but keeps the connection open, so the client meets silence
    // instead of a close. That turns the result from -3 into -4.
    stalled.setHoldOpenAfterAnswer(true);
    ASSERT_TRUE(stalled.ok());
    HttpTestServer whole;
    whole.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("whole body", "application/octet-stream");
    });
    ASSERT_TRUE(whole.start());

    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("out")));
    ASSERT_TRUE(writeFile(dir.file("not-a-folder"), "x"));
    struct Case {
        std::string name;
        std::string url;
        std::string target;
        int64_t expected;
        double timeScale;  // only the case that waits for the time-out runs on a fast clock
    } cases[] = {
        {"closed after 10 of 1000 bytes", cutShort.url("/f"), dir.file("out/file.bin"), -3, 1.0},
        // The request's own time-out: 10 s nominal of silence after the headers.
        {"stalled after the headers", stalled.url("/f"), dir.file("out/file.bin"), -4, 0.01},
        // The body cannot be written: its folder cannot be made.
        {"body not writable", whole.url("/f"), dir.file("not-a-folder/file.bin"), -1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last case the parent of the target is a regular file, so this write fails and
        // hasOld is false. The check below is then that no target exists, instead of that the old
        // content survived.
        const bool hasOld = writeFile(c.target, "old content");
        // Made anew for each case so that the scale covers one iteration. At 0.01 the 10 s
        // time-out takes about 0.1 s of real time.
        platform::ScopedTimeScale scale(c.timeScale);
        QVHttpRequest request(c.url, Lines(), c.target, 10);
        EXPECT_EQ(request.download(), c.expected);
        EXPECT_FALSE(request.getErrorDesc().empty());
        if (hasOld) {
            EXPECT_EQ(readFile(c.target), "old content");
            // No temporary file is left beside the target.
            EXPECT_EQ(listFolder(dir.file("out")), "file.bin ");
        } else {
            EXPECT_FALSE(std::filesystem::exists(c.target));
        }
    }

    // The same target still takes a whole body afterwards.
    QVHttpRequest good(whole.url("/f"), Lines(), dir.file("out/file.bin"), 10);
    EXPECT_EQ(good.download(), 200);
    EXPECT_EQ(readFile(dir.file("out/file.bin")), "whole body");
}

// Uses real failures to check the whole path from transport error to result code. The REST
// response string must keep its text in each of them, and a description must be set.
TEST_F(HttpRequest, TransportFailuresMapToTheirCodes) {
    ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    HttpTestServer server;
    server.server().Get("/badgzip", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content("this is not gzip data at all", "text/plain");
    });
    ASSERT_TRUE(server.start());
    RawHttpServer garbage([](const std::string&) { return std::string("this is not HTTP at all\r\n\r\n"); });
    ASSERT_TRUE(garbage.ok());

    struct Case {
        std::string name;
        std::string url;
        int64_t expected;
    } cases[] = {
        {"refused port", "http://127.0.0.1:" + std::to_string(closed.port()) + "/x", -3},
        {"unresolvable host", "http://no-such-host.invalid/x", -5},
        {"bad content encoding", server.url("/badgzip"), -6},
        {"unsupported scheme", "ftp://127.0.0.1/x", -1},
        {"malformed URL", "http://[::1/x", -1},
        // Not an HTTP answer at all: no usable answer, so a caller may try another server.
        {"malformed answer", garbage.url("/x"), -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVHttpRequest request(c.url, Lines(), Params(), 20);
        std::string response = "kept";
        EXPECT_EQ(request.perform(response), c.expected) << request.getErrorDesc();
        EXPECT_FALSE(request.getErrorDesc().empty());
        EXPECT_EQ(response, "kept");
    }

    // errorDesc keeps the last failure across a later success on the same object.
    QVHttpRequest request(cases[0].url, Lines(), Params(), 20);
    std::string response;
    EXPECT_EQ(request.perform(response), -3);
    const std::string firstError = request.getErrorDesc();
    ASSERT_FALSE(firstError.empty());
    HttpTestServer ok;
    ok.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    ASSERT_TRUE(ok.start());
    request.url = ok.url("/ok");
    EXPECT_EQ(request.perform(response), 200);
    EXPECT_EQ(request.getErrorDesc(), firstError);
}

TEST_F(HttpRequest, StalledServerTimesOut) {
    platform::ScopedTimeScale scale(0.01);
    // An empty answer means the server accepts the request and then says nothing, which leaves the
    // ending to the client's timers.
    RawHttpServer stalled([](const std::string&) { return std::string(); });
    ASSERT_TRUE(stalled.ok());

    // The request's own time-out (10 s nominal) ends the silent transfer.
    QVHttpRequest shortTimeout(stalled.url("/slow"), Lines(), Params(), 10);
    std::string response;
    EXPECT_EQ(shortTimeout.perform(response), -4);
    EXPECT_FALSE(shortTimeout.getErrorDesc().empty());

    // With a 300 s time-out the client's own 60 s wait ends first and cancels the task.
    const auto start = platform::Clock::now();
    QVHttpRequest longTimeout(stalled.url("/slower"), Lines(), Params(), 300);
    EXPECT_EQ(longTimeout.perform(response), -4);
    const int64_t waited = platform::Clock::elapsedMs(start);
    // Elapsed time is nominal, so at scale 0.01 the 60 s wait lasts about 0.6 s of real time. The
    // lower bound allows 10 percent slack, 54000 ms, and the upper bound proves that the request's
    // own 300 s time-out was not what ended it.
    EXPECT_GE(waited, 60 * 1000 * 9 / 10);
    EXPECT_LT(waited, 300 * 1000);
    EXPECT_TRUE(stalled.waitForPeerClosed(2, 5000));  // both connections were dropped by the client

    // A stalled download whose time-out is longer than the client's 300 s file wait: the wait
    // ends it (0.6 s real at this scale) and cancels the task.
    platform::ScopedTimeScale faster(0.002);
    TempDir dir;
    const auto downloadStart = platform::Clock::now();
    QVHttpRequest download(stalled.url("/file"), Lines(), dir.file("f"), 1000);
    EXPECT_EQ(download.download(), -4);
    EXPECT_GE(platform::Clock::elapsedMs(downloadStart), 300 * 1000 * 9 / 10);
    // The number of closed connections counts from the server's start, so the two REST requests
    // above are included in the 3.
    EXPECT_TRUE(stalled.waitForPeerClosed(3, 5000));
    EXPECT_EQ(listFolder(dir.path()), "");
}

TEST_F(HttpRequest, CancelEndsARunningTransferAndEveryLaterOne) {
    RawHttpServer stalled([](const std::string&) { return std::string(); });
    ASSERT_TRUE(stalled.ok());
    TempDir dir;
    writeFile(dir.file("f"), "old");
    QVHttpRequest download(stalled.url("/file"), Lines(), dir.file("f"), 300);
    // Starts at 1, which is neither a failure code nor a status expected here, so the -2 checked
    // later must have been stored by the thread.
    std::atomic<int64_t> result{1};
    std::thread running([&] { result = download.download(); });
    // The server holds the request; the cancel from this thread ends it.
    const auto deadline = platform::Clock::deadlineAfterMs(20000);
    while (stalled.requests().empty() && platform::Clock::now() < deadline) platform::Clock::sleepMs(5);
    ASSERT_FALSE(stalled.requests().empty());
    download.cancel();
    running.join();
    EXPECT_EQ(result.load(), -2);
    EXPECT_EQ(readFile(dir.file("f")), "old");
    EXPECT_TRUE(stalled.waitForPeerClosed(1, 5000));
    // Later transfers of the object are cancelled as they start.
    EXPECT_EQ(download.download(), -2);
    writeFile(dir.file("u"), "data");
    QVHttpRequest upload(stalled.url("/up"), Lines(), dir.file("u"), "u", 300);
    // Cancelling before the first transfer also counts: the flag belongs to the object and is not
    // reset when a transfer starts.
    upload.cancel();
    std::string response;
    EXPECT_EQ(upload.upload(response), -2);
}

// The order matters: the first request runs while the CA path is still empty and must be refused,
// and the later ones run with the test CA set. A wrong host name and a redirect from https to http
// then have to fail with the same code, -5, although the CA is now accepted.
TEST_F(HttpRequest, HttpsWithTheTestCa) {
    ASSERT_EQ(TestPki::get().error, "");
    HttpTestServer good(HttpTestServer::Tls::Server);
    good.server().Get("/json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"secure\":true}", "application/json");
    });
    std::string downgradeTarget;  // set before the first request
    good.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(downgradeTarget);
    });
    ASSERT_TRUE(good.start());
    HttpTestServer wrong(HttpTestServer::Tls::WrongHost);
    wrong.server().Get("/json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(wrong.start());
    // Atomic because the handler runs on a server thread. It proves that the redirect target was
    // never requested, which the error code alone would not show.
    std::atomic<int> plainHits{0};
    HttpTestServer plain;
    plain.server().Get("/json", [&](const httplib::Request&, httplib::Response& res) {
        plainHits.fetch_add(1);
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(plain.start());
    downgradeTarget = plain.url("/json");

    std::string response;
    QVHttpRequest untrusted(good.url("/json"), Lines(), Params(), 20);
    EXPECT_EQ(untrusted.perform(response), -5);  // the system store alone does not know the test CA

    QVHTTPRequestManager::sharedManager().setCABundlePath(TestPki::get().caFile);
    QVHttpRequest trusted(good.url("/json", "localhost"), Lines(), Params(), 20);
    EXPECT_EQ(trusted.perform(response), 200);
    EXPECT_EQ(response, "{\"secure\":true}");

    QVHttpRequest wrongHost(wrong.url("/json"), Lines(), Params(), 20);
    EXPECT_EQ(wrongHost.perform(response), -5);

    QVHttpRequest downgrade(good.url("/down"), Lines(), Params(), 20);
    EXPECT_EQ(downgrade.perform(response), -5);
    EXPECT_EQ(plainHits.load(), 0);
}

// Calls the translation directly, so it covers codes that are hard to provoke with a real server.
// It needs no fixture because no request is made and the shared manager is not touched.
TEST(HttpErrorTranslation, TransportCodesFallIntoTheirGroups) {
    // The key is a long because the table mixes curl's codes with the transport's own kHTTPError
    // values and one number outside curl's range. CURLE_GOT_NOTHING itself is -3, while the same
    // value plus 1000 is unknown and falls to -2.
    const std::pair<long, int64_t> table[] = {
        {CURLE_COULDNT_RESOLVE_HOST, -5},
        {CURLE_COULDNT_RESOLVE_PROXY, -5},
        {CURLE_PEER_FAILED_VERIFICATION, -5},
        {CURLE_SSL_CONNECT_ERROR, -5},
        {CURLE_SSL_CACERT_BADFILE, -5},
        {CURLE_TOO_MANY_REDIRECTS, -5},
        {kHTTPErrorInsecureRedirect, -5},
        {CURLE_COULDNT_CONNECT, -3},
        {CURLE_SEND_ERROR, -3},
        {CURLE_RECV_ERROR, -3},
        {CURLE_GOT_NOTHING, -3},
        {CURLE_OPERATION_TIMEDOUT, -4},
        {CURLE_BAD_CONTENT_ENCODING, -6},
        {CURLE_ABORTED_BY_CALLBACK, -2},
        // Failures without a group of their own give -2, never -1: a malformed answer, a broken
        // stream, a failure the transport does not name.
        {CURLE_WEIRD_SERVER_REPLY, -2},
        {CURLE_HTTP2, -2},
        {CURLE_HTTP2_STREAM, -2},
        {CURLE_OUT_OF_MEMORY, -2},
        {CURLE_GOT_NOTHING + 1000, -2},
        {CURLE_URL_MALFORMAT, -1},
        {CURLE_UNSUPPORTED_PROTOCOL, -1},
        {CURLE_FAILED_INIT, -1},
        {CURLE_WRITE_ERROR, -1},
        {CURLE_READ_ERROR, -1},
        {CURLE_FILE_COULDNT_READ_FILE, -1},
        {CURLE_FILESIZE_EXCEEDED, -1},
        {kHTTPErrorBadHeader, -1},
    };
    for (const auto& [code, expected] : table) EXPECT_EQ(translateNSErrorCode(code), expected) << code;
}

// Each request sends its own number and expects it back, so an answer delivered to the wrong
// request would show up as a mismatch even if all statuses were 200.
TEST_F(HttpRequest, ManyThreadsShareTheOneTransport) {
    HttpTestServer server;
    server.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // overlap the requests
        res.set_content(req.get_header_value("X-N"), "text/plain");
    });
    ASSERT_TRUE(server.start());
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Both vectors get their full size before the threads start. Each thread writes only its own
    // element and the test reads after the joins, so no lock is needed.
    std::vector<int64_t> results(kThreads, 0);
    std::vector<std::string> answers(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop variable changes, and ends, while the
        // threads are still running.
        threads.emplace_back([&, i] {
            QVHttpRequest request(server.url("/echo"), Lines(std::vector<std::string>{"X-N:" + std::to_string(i)}),
                                  Params(), 20);
            results[i] = request.perform(answers[i]);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], 200);
        EXPECT_EQ(answers[i], std::to_string(i));
    }
}
