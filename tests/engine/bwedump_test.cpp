// The estimators' debug dumps: never written over an existing file, private, and with the named
// columns.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/base/mediaclock.h"
#include "engine/base/xdump.h"
#include "engine/base/xmediaconfig.h"
#include "engine/bwe/aimdratecontrol.h"
#include "engine/bwe/sendsidebwe.h"

namespace quorvel::engine {
namespace {

// A fresh folder, removed at the end of the scope.
class BweDumpDir {
public:
    // mkdtemp writes the chosen name over the X's in place, hence the mutable buffer. On failure
    // the path stays empty, so each test asserts on it before using the folder.
    BweDumpDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "bwedump_XXXXXX").string();
        if (char* made = mkdtemp(templ.data())) path_ = made;
    }
    ~BweDumpDir() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string bweDumpSlurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream closes at the end of the function, so the text is on disk before a caller reads it
// back or opens the next file.
void bweDumpWrite(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// The mask leaves only the permission bits. A missing file gives 0, so a comparison with 0600
// fails for it too.
unsigned bweDumpMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777u;
}

// The writer's file name is to the second: a second dump in the same second must neither truncate
// nor append to the first one's file.
TEST(BweDump, WriterNeverOverwritesAnExistingFile) {
    BweDumpDir dir;
    ASSERT_FALSE(dir.path().empty());
    xdump_st* d = xdump_create("t", 1, 0, "Timestamp", 9);
    xdump_set_path(d, dir.path().c_str(), "aimd");
    // The path is already known before the start, which lets the test occupy that very name first.
    // The start may still move to another one, so the path is read again afterwards.
    const std::string first = xdumpPath(d);
    ASSERT_FALSE(first.empty());
    // Cuts the four characters of ".txt", leaving the part that the numbered names share.
    const std::string stem = first.substr(0, first.size() - 4);
    bweDumpWrite(first, "earlier dump\n");
    bweDumpWrite(stem + "-1.txt", "second earlier dump\n");
    xdump_start(d);
    xdump_append(d, 0, "%d", 7);
    xdump_end(d);
    // Copied while the writer still exists, since the next line deletes it.
    const std::string chosen = xdumpPath(d);
    xdump_delete(d);
    EXPECT_EQ(bweDumpSlurp(first), "earlier dump\n");
    EXPECT_EQ(bweDumpSlurp(stem + "-1.txt"), "second earlier dump\n");
    EXPECT_EQ(chosen, stem + "-2.txt");
    EXPECT_NE(bweDumpSlurp(chosen).find("Timestamp"), std::string::npos);
    EXPECT_EQ(bweDumpMode(chosen), 0600u);
}

TEST(BweDump, ExclusiveOpenNamesAndRefusals) {
    BweDumpDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Row {
        const char* name;
        int existing;  // files already there: name, name-1, ...
        const char* expected;
    };
    // The number goes before the extension, or at the end without one. For c.csv with three
    // existing files, c.csv, c-1.csv and c-2.csv are taken, so c-3.csv is expected.
    const Row rows[] = {{"a.txt", 0, "a.txt"}, {"b.txt", 1, "b-1.txt"}, {"c.csv", 3, "c-3.csv"}, {"noext", 1, "noext-1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string base = dir.file(row.name);
        const std::string n = row.name;
        const size_t dot = n.rfind('.');
        // Fills the candidates in the order the opener should try them: index 0 is the plain name,
        // and later ones carry the index as suffix.
        for (int i = 0; i < row.existing; ++i) {
            bweDumpWrite(i == 0 ? base
                                : dir.file(dot == std::string::npos ? n + "-" + std::to_string(i)
                                                                    : n.substr(0, dot) + "-" + std::to_string(i) + n.substr(dot)),
                         "x");
        }
        std::string chosen;
        FILE* f = openDumpFileExclusive(base, &chosen);
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        EXPECT_EQ(chosen, dir.file(row.expected));
        EXPECT_EQ(bweDumpMode(chosen), 0600u);
    }
    // A symbolic link in the dump's place is not followed, and a missing folder is no crash.
    const std::string target = dir.file("target");
    bweDumpWrite(target, "keep");
    // The link itself counts as a taken name, so the dump goes to link-1.txt and the text in its
    // target stays as it was.
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.txt").c_str()), 0);
    std::string chosen;
    FILE* f = openDumpFileExclusive(dir.file("link.txt"), &chosen);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(chosen, dir.file("link-1.txt"));
    EXPECT_EQ(bweDumpSlurp(target), "keep");
    // The folder is not created on demand, and the name pointer may be null when the caller
    // doesn't want the chosen path.
    EXPECT_EQ(openDumpFileExclusive(dir.file("missing/x.txt"), nullptr), nullptr);
}

TEST(BweDump, SendSideDumpOnlyWhenTheStoreAsksAndOneLinePerReport) {
    BweDumpDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Time moves only by the advances below, so the test covers seconds of reports without
    // sleeping.
    ScopedManualMediaClock clock;
    struct Row {
        int dumpSwitch;
        bool docDir;
        bool written;
    };
    // Both conditions are needed: the switch without a folder writes nothing, and neither does a
    // folder without the switch.
    const Row rows[] = {{1, true, true}, {0, true, false}, {1, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.dumpSwitch << row.docDir);
        // Clears the folder set by the earlier rows; without this the last row would still have
        // one and would write a dump.
        resetMediaConfigForTests();
        xmedia_set_int_config("Send-XEst-Dump", row.dumpSwitch);
        if (row.docDir) xmedia_set_doc_dir(dir.path().c_str());
        std::string path;
        {
            // The switch and folder are set before the estimator is made. Its scope ends before
            // the file is read, so the path is fetched inside and the lines are counted once the
            // writer is gone.
            SendSideBandwidthEstimation bwe;
            bwe.SetSendBitrate(500000);
            for (int i = 0; i < 6; ++i) {
                clock->advanceMs(1000);
                bwe.UpdateReceiverBlock(0, 100, 50, MediaClock::steadyMs(), 2500);
            }
            path = bwe.estimator().dumpPath();
        }
        EXPECT_EQ(!path.empty(), row.written);
        if (!row.written) continue;
        EXPECT_NE(path.find(dir.path() + "/sendside_"), std::string::npos);
        EXPECT_EQ(bweDumpMode(path), 0600u);
        // This dump has no header line, so six reports must give exactly six lines, each with 13
        // fields separated by white space.
        std::istringstream lines(bweDumpSlurp(path));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            std::istringstream fields(line);
            std::string field;
            int n = 0;
            while (fields >> field) ++n;
            EXPECT_EQ(n, 13) << line;
        }
        EXPECT_EQ(count, 6);
    }
    // The store must not keep naming a folder that is about to be removed.
    resetMediaConfigForTests();
}

TEST(BweDump, AimdDumpHasTheNamedColumnsAndStartsAtSetMinBitrate) {
    BweDumpDir dir;
    ASSERT_FALSE(dir.path().empty());
    ScopedManualMediaClock clock;
    struct Row {
        int dumpSwitch;
        bool written;
    };
    const Row rows[] = {{1, true}, {0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dumpSwitch);
        // The folder is emptied for each row because the files in it are counted: the first row's
        // dump would otherwise make the second row look as if it had written one.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        resetMediaConfigForTests();
        xmedia_set_int_config("Recv-XEst-Dump", row.dumpSwitch);
        xmedia_set_doc_dir(dir.path().c_str());
        {
            AimdRateControl rc;
            EXPECT_FALSE(rc.companion().dumping());  // not before SetMinBitrate
            rc.SetMinBitrate(30000);
            // A second writer would leave a second file, which the check for exactly one file
            // below would catch.
            rc.SetMinBitrate(40000);  // keeps the one writer
            EXPECT_EQ(rc.companion().dumping(), row.written);
            rc.SetEstimate(500000, MediaClock::steadyMs());
            // Each step calls updateOffset and then Update, and each call adds a row: 20 steps
            // give 40 rows.
            for (int i = 0; i < 20; ++i) {
                clock->advanceMs(100);
                rc.updateOffset(MediaClock::steadyMs(), 10, 0.5);
                RateControlInput input;
                input.incomingBitrate = 480000;
                rc.Update(input, MediaClock::steadyMs());
            }
        }
        // Listed after the controller's scope has ended, so its dump is complete by now.
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().string());
        if (!row.written) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files[0].find("/aimd_"), std::string::npos);
        EXPECT_EQ(bweDumpMode(files[0]), 0600u);
        std::istringstream lines(bweDumpSlurp(files[0]));
        std::string header;
        // Taking the header off first leaves only data rows for the count below.
        std::getline(lines, header);
        EXPECT_EQ(header,
                  "Timestamp,OverIntegral,LastT,AvgT,VarT,RangeT,DiffTIntegral,Action,VarIntegral,RCAvg,RecvRate,"
                  "RecvBWE,RCState");
        int count = 0;
        std::string line;
        while (std::getline(lines, line)) ++count;
        EXPECT_EQ(count, 40);  // one offset row and one rate row per step
    }
    resetMediaConfigForTests();
}

}  // namespace
}  // namespace quorvel::engine
