// Groups: reading a joined-groups answer into model objects, and replacing the stored groups.
//
// BM_JoinedGroupsAnswer: an answer of 200 full groups (20 admins each) read through the creator
// into live objects, beside a rapidjson DOM parse of the same bytes; counter ratio = reader time
// / parse time (target: at most 2).
// BM_ReplaceAllGroups: replaceAllGroups of 1,000 groups with 200 members each, beside a raw
// batched insert of the same rows (one transaction, one prepared statement, the member texts
// joined beforehand) into a file with the same table; counter rate_share = store rate / raw rate
// (target: at least 0.5).

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "src/database/qvdatabase.h"
#include "src/group/qvmucmanager.h"
#include "src/utils/qvpathutil.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// Hands out one QVGroup object per id for as long as someone else holds it. A repeated id yields
// the existing object, so a second answer with the same ids works on the groups the first one
// produced.
class Creator : public QVMucCreator {
public:
    std::shared_ptr<QVGroup> createGroupWithId(const std::string& id) override {
        std::lock_guard<std::mutex> g(mMutex);
        // operator[] adds an empty weak_ptr for an unknown id, and lock() gives null for that as
        // well as for a group already destroyed. Both cases fall through to creation, which
        // overwrites the entry.
        if (auto live = mGroups[id].lock()) return live;
        auto group = std::make_shared<QVGroup>(id);
        mGroups[id] = group;
        return group;
    }

private:
    // Held across both lookup and insertion, so two callers asking for the same new id cannot end
    // up with two different objects.
    std::mutex mMutex;
    // Weak, so the map does not keep groups alive. Entries of destroyed groups stay until their id
    // is asked for again.
    std::map<std::string, std::weak_ptr<QVGroup>> mGroups;
};

// Builds the JSON text once, outside the timing. Ids are consecutive and therefore unique within
// the answer: i = 1 gives "100000000001", with "public" false because only even i are public. The
// admin names are the same in each group.
std::string joinedGroupsAnswer(int groups, int admins) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("data");
    w.StartArray();
    for (int i = 0; i < groups; ++i) {
        const std::string id = std::to_string(100000000000LL + i);
        w.StartObject();
        w.Key("id");
        w.String(id.c_str());
        w.Key("name");
        w.String(("group number " + std::to_string(i)).c_str());
        w.Key("description");
        w.String("a group of the benchmark with a description of ordinary length");
        w.Key("owner");
        w.String(("owner" + std::to_string(i)).c_str());
        w.Key("public");
        w.Bool(i % 2 == 0);
        w.Key("membersonly");
        w.Bool(true);
        w.Key("allowinvites");
        w.Bool(false);
        w.Key("invite_need_confirm");
        w.Bool(true);
        w.Key("maxusers");
        w.Int(2000);
        w.Key("custom");
        w.String("{\"theme\":\"dark\"}");
        w.Key("affiliations_count");
        w.Int(150);
        w.Key("permission");
        w.String("member");
        w.Key("shieldgroup");
        w.Bool(false);
        w.Key("roles");
        w.StartArray();
        for (int a = 0; a < admins; ++a) {
            w.StartObject();
            w.Key("admin");
            w.String(("admin_user_" + std::to_string(a)).c_str());
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.Key("count");
    w.Int(groups);
    w.EndObject();
    return buffer.GetString();
}

void BM_JoinedGroupsAnswer(benchmark::State& state) {
    const std::string answer = joinedGroupsAnswer(200, 20);
    Creator creator;
    QVMucManager client(nullptr, false, &creator);
    double readerSeconds = 0;
    double parseSeconds = 0;
    // Declared outside the loop because the creator keeps only weak references. Without it the
    // groups would die with each iteration's `out`, and each answer would be measured as creation
    // of 200 new objects.
    std::vector<std::shared_ptr<QVBaseObject>> held;
    for (auto _ : state) {
        std::vector<std::shared_ptr<QVBaseObject>> out;
        std::string cursor;
        int count = 0;
        const auto t0 = Clock::now();
        const int code = client.processFetchMucsResponse(answer, out, QVMucManager::MUC_FETCH_PAGE, false, cursor, count);
        const auto t1 = Clock::now();
        state.PauseTiming();
        rapidjson::Document doc;
        const auto r0 = Clock::now();
        doc.Parse(answer.c_str(), answer.size());
        // Uses the parse result, so that the compiler cannot drop the parse as having no effect.
        benchmark::DoNotOptimize(doc.IsObject());
        const auto r1 = Clock::now();
        // Must come before the move below, which takes the contents of `out` that the size check
        // looks at.
        if (code != 0 || out.size() != 200 || doc.HasParseError()) state.SkipWithError("the answer was not read");
        held = std::move(out);  // the application keeps its groups: the next answer refreshes them
        state.ResumeTiming();
        readerSeconds += std::chrono::duration<double>(t1 - t0).count();
        parseSeconds += std::chrono::duration<double>(r1 - r0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(answer.size()) * state.iterations());
    // Both sums cover the same iterations, so the iteration count cancels out: 6 ms of reading
    // over 4 ms of parsing gives 1.5.
    state.counters["ratio"] = benchmark::Counter(readerSeconds / parseSeconds);
    state.counters["answer_B"] = benchmark::Counter(static_cast<double>(answer.size()));
}
BENCHMARK(BM_JoinedGroupsAnswer)->Unit(benchmark::kMillisecond);

constexpr int kGroups = 1000;
constexpr int kMembers = 200;

// Builds the input shared by both sides: 1,000 groups with 200 distinct member names each, 200,000
// names in all.
std::vector<std::shared_ptr<QVGroup>> manyGroups() {
    std::vector<std::shared_ptr<QVGroup>> groups;
    for (int i = 0; i < kGroups; ++i) {
        std::vector<std::string> members;
        for (int m = 0; m < kMembers; ++m) members.push_back("member_" + std::to_string(i) + "_" + std::to_string(m));
        groups.push_back(QVDatabase::createGroup(std::to_string(100000000000LL + i), "group " + std::to_string(i),
                                                 "description", QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 2000, false, "",
                                                 "owner", {"admin1", "admin2"}, 0, members, {}, false));
        // The count covers the owner and the two admins besides the plain members: 200 + 3 = 203.
        // rawReplace binds the same sum, so change both together.
        groups.back()->mucPrivate()->setMembersCount(kMembers + 3);
    }
    return groups;
}

// The same rows written straight through SQLite.
double rawReplace(sqlite3* db, const std::vector<std::shared_ptr<QVGroup>>& groups,
                  const std::vector<std::string>& memberTexts) {
    // The clock runs from before BEGIN until after COMMIT, so the delete, the prepare and the
    // final write to the file all count as raw time.
    const auto start = Clock::now();
    // Without an explicit transaction SQLite would commit each insert on its own, and the raw
    // figure would no longer be that of a batched write.
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DELETE FROM 'group';", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // The table name is quoted because GROUP is an SQL keyword. The fourteen placeholders follow
    // the column order, and the bind indexes below depend on it.
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO 'group' (groupid, groupsubject, groupdescription, groupstyle, "
                       "maxuserscount, groupinviteneedconfirm, groupcustom, groupowner, groupadmins, groupmembertype, "
                       "members, bannedlist, isblocked, memberscount) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                       -1, &stmt, nullptr);
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        const std::string id = g->groupId();
        const std::string subject = g->groupSubject();
        // SQLITE_TRANSIENT makes SQLite copy the text, as `id` and `subject` live only for this
        // pass. The SQLITE_STATIC texts are not copied: they are literals or belong to the
        // caller's memberTexts, which outlives the statement.
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, subject.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, "description", -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 4, 3);
        sqlite3_bind_int(stmt, 5, 2000);
        sqlite3_bind_int(stmt, 6, 0);
        sqlite3_bind_text(stmt, 7, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 8, "owner", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 9, "admin1,admin2", -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 10, 0);
        sqlite3_bind_text(stmt, 11, memberTexts[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 12, "", -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 13, 0);
        sqlite3_bind_int(stmt, 14, kMembers + 3);
        sqlite3_step(stmt);
        // A stepped statement must be reset before it can be bound again. The old bindings survive
        // a reset, but all fourteen are replaced in the next pass.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReplaceAllGroups(benchmark::State& state) {
    // The process id keeps runs going on at the same time out of each other's files.
    const std::string dir = std::filesystem::temp_directory_path() / ("group_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto database = std::make_shared<QVDatabase>(std::make_shared<QVPathUtil>(dir, "", ""));
    if (!database->open("bench", "device", false)) {
        state.SkipWithError("cannot open the database");
        return;
    }
    const auto groups = manyGroups();
    QVVector<std::shared_ptr<QVGroup>> list;
    for (const auto& g : groups) list.push_back(g);
    std::vector<std::string> memberTexts;
    // Kept in the order of `groups`, since rawReplace pairs the two by index.
    for (const auto& g : groups) memberTexts.push_back(QVDatabase::groupMemberListToSaveString(g->groupMembers()));

    sqlite3* raw = nullptr;
    sqlite3_open((dir + "/raw.db").c_str(), &raw);
    sqlite3_exec(raw,
                 "CREATE TABLE IF NOT EXISTS 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupdescription "
                 "TEXT, groupstyle INTEGER, maxuserscount INTEGER, groupinviteneedconfirm INT1, groupcustom TEXT, "
                 "groupowner TEXT, groupadmins TEXT, groupmembertype INT1, members TEXT, bannedlist TEXT, isblocked "
                 "INTEGER, memberscount INTEGER);",
                 nullptr, nullptr, nullptr);

    double storeSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = database->replaceAllGroups(list);
        const auto t1 = Clock::now();
        state.PauseTiming();
        if (!ok) state.SkipWithError("replaceAllGroups failed");
        // Runs while the benchmark's timer is paused and returns its own measured seconds. From
        // the second iteration on it first deletes the 1,000 rows of the previous one.
        rawSeconds += rawReplace(raw, groups, memberTexts);
        state.ResumeTiming();
        storeSeconds += std::chrono::duration<double>(t1 - t0).count();
    }
    // Both databases are closed before their directory is removed.
    sqlite3_close(raw);
    database->close();
    std::filesystem::remove_all(dir);
    const double rows = static_cast<double>(kGroups) * static_cast<double>(state.iterations());
    state.counters["groups/s"] = benchmark::Counter(rows / storeSeconds);
    state.counters["raw_groups/s"] = benchmark::Counter(rows / rawSeconds);
    // Equals (rows / storeSeconds) / (rows / rawSeconds) with the rows cancelled: 0.2 s raw
    // against 0.4 s in the store gives 0.5.
    state.counters["rate_share"] = benchmark::Counter(rawSeconds / storeSeconds);
}
// The fixed count means ten full replacements per run, so `rows` comes to 10,000.
BENCHMARK(BM_ReplaceAllGroups)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
