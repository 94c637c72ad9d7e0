// The import of 100,000 previous-version messages (QVClient::migrateDatabaseToLatestSDK) beside
// the raw work of the same import measured in the same run: the same pages read through the
// SQLite C API, each body parsed with rapidjson, the same rows stored with insertMessages into
// the same current database. Each round starts from a fresh copy of the old file and an empty
// message table (untimed). Counters: the median of each and ratio = import / raw; the target is
// at most 1.5.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/reachability.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/database/qvdatabase.h"
#include "src/message/qvmessage.h"
#include "src/message/qvtextmessagebody.h"
#include "tools/localserver/localserver.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
// The account on the local server and the client's options both use this key; if they differed,
// the login would not find the account.
constexpr const char* kApp = "bench#migrate";
constexpr int kMessages = 100000;
// With 100,000 rows the raw import reads ten full pages and then an empty eleventh, which ends its
// loop.
constexpr int kPage = 10000;

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3. No samples give 0.
double medianOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

bool exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// The previous version's message table with `kMessages` rows.
bool makeTemplate(const std::string& path) {
    // The column order is part of the contract with rawImport(), which reads by position: 0 is the
    // id, 2 the sender, 8 the status, 9 the bodies and 11 the time. The recursive query fills the
    // table in one statement; its first row is m0000001 with time 1700000000001.
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    const bool ok =
        exec(db, "CREATE TABLE Message (messageId TEXT, conversationId TEXT, sender TEXT, receiver TEXT, chatType "
                 "INTEGER, groupSender TEXT, c6 TEXT, c7 TEXT, status INTEGER, bodies TEXT, ext TEXT, mtimestamp REAL, "
                 "isRead INTEGER, isReadAcked INTEGER, isDeliverAcked INTEGER);") &&
        exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kMessages) +
                     ") INSERT INTO Message SELECT printf('m%07d', i), 'bob', 'bob', 'alice', 0, NULL, NULL, NULL, 2, "
                     "'[{\"messageBodyType\":1,\"text\":\"hello there, message ' || i || '\"}]', NULL, "
                     "1700000000000.0 + i, 1, 0, 1 FROM n;");
    sqlite3_close(db);
    return ok;
}

// The bytes belong to SQLite and last until the next step or finalize, so they are copied into a
// string. A NULL column becomes an empty string.
std::string text(sqlite3_stmt* s, int column) {
    const auto* bytes = sqlite3_column_text(s, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(s, column)))
                 : std::string();
}

// The raw work: the same pages, each body parsed, the same rows stored.
bool rawImport(const std::string& path, quorvel::QVDatabase& database) {
    sqlite3* db = nullptr;
    // Without the create flag a missing old file is an error here, instead of becoming a new empty
    // database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    for (int offset = 0; ok; offset += kPage) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "select * from 'Message' order by mtimestamp desc limit ?,?", -1, &s, nullptr);
        // In the form limit ?,? the first value is the offset and the second the row count.
        // Swapping them would still run but read the wrong rows.
        sqlite3_bind_int(s, 1, offset);
        sqlite3_bind_int(s, 2, kPage);
        quorvel::QVDatabase::MessageList messages;
        int read = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            ++read;
            rapidjson::Document document;
            document.Parse(text(s, 9).c_str());
            std::string body;
            // The checks run from the outside in, since indexing an empty array or a value that is
            // not an object breaks rapidjson's preconditions. Text that does not parse leaves the
            // document null, so the body stays empty.
            if (document.IsArray() && !document.Empty() && document[0].IsObject() && document[0].HasMember("text")) {
                body = document[0]["text"].GetString();
            }
            // The factory builds an outgoing message, so the setters below put the stored id,
            // conversation, times and flags in place, and the direction is turned to received
            // because bob wrote these rows to alice.
            auto message = quorvel::QVMessage::createSendMessage(
                text(s, 2), text(s, 3), std::make_shared<quorvel::QVTextMessageBody>(body),
                static_cast<quorvel::QVMessage::QVChatType>(sqlite3_column_int(s, 4)));
            message->setMsgId(text(s, 0));
            message->setConversationId(text(s, 1));
            // The old table keeps the time as a REAL. Millisecond values such as 1700000000001 are
            // far below 2 to the power 53, so the conversion loses nothing.
            const auto time = static_cast<long long>(sqlite3_column_double(s, 11));
            message->setTimestamp(time);
            message->setLocalTime(time);
            message->setStatus(static_cast<quorvel::QVMessage::QVMessageStatus>(sqlite3_column_int(s, 8)));
            message->setIsRead(sqlite3_column_int(s, 12) != 0);
            message->setIsReadAcked(sqlite3_column_int(s, 13) != 0);
            message->setIsDeliverAcked(sqlite3_column_int(s, 14) != 0);
            message->setMsgDirection(quorvel::QVMessage::DIRECTION_RECEIVE);
            messages.push_back(std::move(message));
        }
        sqlite3_finalize(s);
        if (!messages.empty()) ok = database.insertMessages(messages, false);
        // A short page is the last one. Rows are counted as they are read, so the end does not
        // depend on what the insert reported; a failed insert stops the loop through ok.
        if (read != kPage) break;
    }
    // The drop belongs to the measured raw work. The next reset() copies the template over this
    // file, which brings the table back.
    exec(db, "drop table 'Message'");
    sqlite3_close(db);
    return ok;
}

void BM_PreviousVersionImportBesideRaw(benchmark::State& state) {
    char pattern[] = "/tmp/lumatrine-migration-bench-XXXXXX";
    // mkdtemp() writes the chosen name into the array it is given, so the pattern must be writable
    // memory and not a string literal.
    const std::string folder = mkdtemp(pattern);
    // The defaults directory and the home path are moved into the temporary folder before the
    // client is made, so the run keeps its files together and can remove them at the end.
    quorvel::platform::UserDefaults::setStandardDirectory(folder + "/defaults");
    quorvel::localserver::LocalServerOptions serverOptions;
    serverOptions.logSink = [](const std::string&) {};
    quorvel::localserver::LocalServer server(serverOptions);
    server.start();
    server.createAccount(kApp, "alice", "alice-pw");

    QVStringUtil::setHomePath(folder + "/home");
    const std::string oldFolder = folder + "/home/Library/quorvelDB";
    std::filesystem::create_directories(oldFolder);
    const std::string templatePath = folder + "/template.db";
    // Here reset() places the copy and rawImport() reads it. The file has to disappear for an
    // import to count as done.
    const std::string oldPath = oldFolder + "/alice.db";
    if (!makeTemplate(templatePath)) {
        state.SkipWithError("the previous version's database could not be made");
        return;
    }

    auto client = qvsdk::QVClientSeam::makeClient();
    auto options = QVOptions::init();
    options->setupAppkey(kApp);
    options->setWorkPath(folder + "/work");
    options->setEnableDnsConfig(false);
    options->setChatServer(server.host());
    options->setChatPort(server.chatPort());
    options->setRestServer(server.restUrl());
    options->setUsingHttps(false);
    client->initializeSDKWithOptions(options);
    // A non-null result is the error, so entering this branch means the login failed.
    if (client->loginWithUsernamePassword("alice", "alice-pw")) {
        state.SkipWithError("login failed");
        return;
    }
    auto database =
        std::dynamic_pointer_cast<quorvel::QVDatabase>(qvsdk::QVClientSeam::coreClient(*client)->getDatabase());
    // The search runs after the login and stays inside the work folder, so it cannot pick up the
    // old file of the same name under the home folder.
    std::string currentPath;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder + "/work")) {
        if (entry.path().filename() == "alice.db") currentPath = entry.path().string();
    }
    // Gives both halves the same start: an empty current table and a full old file. The rows are
    // deleted through a second connection while the client keeps its own open.
    auto reset = [&] {
        sqlite3* db = nullptr;
        sqlite3_open(currentPath.c_str(), &db);
        exec(db, "DELETE FROM message;");
        sqlite3_close(db);
        std::filesystem::copy_file(templatePath, oldPath, std::filesystem::copy_options::overwrite_existing);
    };

    std::vector<double> imports;
    std::vector<double> raws;
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        auto start = SteadyClock::now();
        // An import counts as successful when the call returns true and the old file is gone. The
        // check for the file lies within the measured time.
        const bool imported = client->migrateDatabaseToLatestSDK() && !std::filesystem::exists(oldPath);
        imports.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());

        state.PauseTiming();
        // The import has just filled the table and removed the old file, so the raw half needs its
        // own reset.
        reset();
        state.ResumeTiming();
        start = SteadyClock::now();
        const bool raw = rawImport(oldPath, *database);
        raws.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        if (!imported || !raw) {
            state.SkipWithError("an import failed");
            break;
        }
    }
    // Three rounds give the middle sample: 900, 1000 and 1500 ms yield 1000, so one slow round
    // does not move the figure. The ratio divides the two medians and is not a median of ratios.
    const double importMs = medianOf(imports);
    const double rawMs = medianOf(raws);
    state.counters["import_ms"] = importMs;
    state.counters["raw_ms"] = rawMs;
    state.counters["ratio"] = rawMs > 0 ? importMs / rawMs : 0;
    state.counters["limit"] = 1.5;

    // The client logs out and is released while the server still runs, and the folder goes last
    // because the files in use lie in it.
    client->logout(false);
    client.reset();
    server.stop();
    QVStringUtil::setHomePath("");
    std::filesystem::remove_all(folder);
}

// The fixed count gives three samples per side and keeps the library from choosing its own number
// of these long rounds.
BENCHMARK(BM_PreviousVersionImportBesideRaw)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
