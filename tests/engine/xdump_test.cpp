/*
 * Drives the column dump writer from creation to deletion and checks its rows twice: as the text
 * returned when a row ends, and as lines read back from the dump file. A dump is created with its
 * columns and may be given a path; each row is then started, filled by column index and ended. The
 * tests delete the dump before they read its file. The fixture gives each test its own temporary
 * directory, and two small helpers take the lines apart again.
 */
#include "engine/base/xdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/engine_test_util.h"

namespace quorvel::engine {
namespace {

using test::LogCollector;

// Splits at each comma with no quoting rules, so a comma left inside a value would show up as an
// extra field. An empty line gives no fields.
std::vector<std::string> splitCsv(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) out.push_back(field);
    // getline yields nothing after a final comma, so "a," would count as one field; this adds the
    // empty second one.
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

// Strips leading spaces only, which is enough because the writer right-aligns values by padding on
// the left.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b);
}

class Dump : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it must be writable and is copied to
        // dir_ only afterwards.
        char tmpl[] = "/tmp/xdump_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Directory order is unspecified, so callers check that there is a single file before they use
    // the first entry.
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path());
        return out;
    }
    std::string dir_;
};

// The receive-side rate control's kind of dump: 13 columns, some left empty in a row.
TEST_F(Dump, AimdStyleWriterOfThirteenColumnsParsesAsCsv) {
    static const char* kNames[13] = {"time", "state", "incoming", "estimate", "rtt", "lost", "delta",
                                     "slope", "thresh", "avg",   "var",      "ratio", "note"};
    // After the tag and the column count, each column is given as index, name and width.
    xdump_st* d = xdump_create(nullptr, 13, 0, kNames[0], 13, 1, kNames[1], 5, 2, kNames[2], 8, 3, kNames[3], 8, 4,
                               kNames[4], 5, 5, kNames[5], 5, 6, kNames[6], 7, 7, kNames[7], 9, 8, kNames[8], 7, 9,
                               kNames[9], 8, 10, kNames[10], 8, 11, kNames[11], 6, 12, kNames[12], 4);
    xdump_set_path(d, dir_.c_str(), "aimd");
    EXPECT_NE(xdumpPath(d).find(dir_ + "/aimd_"), std::string::npos);
    for (int row = 0; row < 1000; ++row) {
        xdump_start(d);
        xdump_append(d, 0, "%lld", 1700000000000LL + row);
        xdump_append(d, 1, "%d", row % 3);
        xdump_append(d, 2, "%u", 300000u + static_cast<unsigned>(row));
        xdump_append(d, 3, "%u", 250000u);
        // Columns 5, 8, 10 and 11 are never appended, and column 4 only on odd rows; a column
        // without a value is written as "-" padded to its width.
        if (row % 2) xdump_append(d, 4, "%d", 40);  // empty on even rows
        xdump_append(d, 6, "%.2f", row * 0.25);
        xdump_append(d, 7, "%.3f", -0.5);
        xdump_append(d, 9, "%s", "a,b");  // a comma inside a value must not split it
        // Takes no argument and gets no padding: the expected row ends in a bare "%" although the
        // column is 4 wide.
        xdump_append(d, 12, "%%");
        const char* text = xdump_end(d);
        if (row == 0) {
            EXPECT_EQ(std::string(text),
                      "1700000000000,    0,  300000,  250000,    -,    -,   0.00,   -0.500,      -,     a_b,       -,     -,%\n");
        }
    }
    xdump_delete(d);

    auto found = files();
    ASSERT_EQ(found.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(found[0].c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(found[0]);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "time,state,incoming,estimate,rtt,lost,delta,slope,thresh,avg,var,ratio,note");
    int rows = 0;
    while (std::getline(in, line)) {
        auto fields = splitCsv(line);
        ASSERT_EQ(fields.size(), 13u) << line;
        EXPECT_EQ(std::stoll(trim(fields[0])), 1700000000000LL + rows);
        EXPECT_EQ(fields[5], "    -");  // right-aligned "-" of width 5
        EXPECT_EQ(trim(fields[4]), rows % 2 ? "40" : "-");
        // Multiples of 0.25 fit exactly in two decimals, so printing and parsing loses nothing:
        // row 3 gives 0.75 both ways.
        EXPECT_DOUBLE_EQ(std::stod(trim(fields[6])), rows * 0.25);
        ++rows;
    }
    EXPECT_EQ(rows, 1000);
}

TEST_F(Dump, UnnamedColumnsAreSkippedAndATagLogsEveryRow) {
    LogCollector log;
    // Column 0 has a null name: it still uses up an index, but neither the header nor the rows
    // show it. The value 5 appended to it below therefore disappears, leaving "7,-".
    xdump_st* d = xdump_create("[x] ", 3, 0, static_cast<const char*>(nullptr), 3, 1, "a", 1, 2, "b", 0);
    xdump_set_path(d, dir_.c_str(), nullptr);
    xdump_start(d);
    xdump_append(d, 0, "%d", 5);
    xdump_append(d, 1, "%d", 7);
    EXPECT_STREQ(xdump_end(d), "7,-\n");
    xdump_delete(d);
    EXPECT_TRUE(log.contains("<mc>[I] [x] 7,-\n"));
    EXPECT_TRUE(log.contains("<mc>[I] index=[0/3] -> [(null)], [3]"));
    auto found = files();
    ASSERT_EQ(found.size(), 1u);
    // With a null name the file name starts with "xdump_" instead.
    EXPECT_EQ(found[0].filename().string().rfind("xdump_", 0), 0u);
    std::ifstream in(found[0]);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "a,b\n7,-\n");
}

TEST_F(Dump, WithoutPathNothingIsOpenedAndRowsAreDiscarded) {
    xdump_st* d = xdump_create(nullptr, 1, 0, "v", 4);
    // Formatting doesn't depend on a file: the row is still built and returned, padded to width 4.
    xdump_start(d);
    xdump_append(d, 0, "%d", 1);
    EXPECT_STREQ(xdump_end(d), "   1\n");
    xdump_delete(d);
    EXPECT_TRUE(files().empty());
}

TEST_F(Dump, HostileFormatsWidthsAndLongValuesStayInsideTheirBounds) {
    LogCollector log;
    // Index 40 lies outside the 3 columns, so that definition is dropped and column 2 stays
    // unnamed. That is why the expected row has two fields, not three.
    xdump_st* d = xdump_create(nullptr, 3, 0, "w", 1000000, 1, "v", 4, 40, "out", 3);
    xdump_start(d);
    std::string big(200, 'z');
    xdump_append(d, 0, "%s", big.c_str());
    // Width 4 turns each "%d" into "%4d", so eleven of them make 33 characters. The refused format
    // leaves the column empty, and it prints as "   -".
    xdump_append(d, 1, "%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);  // expands beyond 31
    xdump_append(d, 7, "%d", 1);                   // not a column
    std::string row = xdump_end(d);
    EXPECT_EQ(row, std::string(35, 'z') + ",   -\n");
    EXPECT_TRUE(log.contains("width 1000000 of column 0 cut to 35"));
    EXPECT_TRUE(log.contains("column index 40 out of range"));
    EXPECT_TRUE(log.contains("value of column 0 cut to 35"));
    EXPECT_TRUE(log.contains("format of column 1 refused"));
    xdump_delete(d);

    struct Case {
        const char* format;
        int width;
        bool ok;
        const char* expanded;
        const char* conversions;
    };
    // The column width goes in right after the percent sign, so "%.2f" at width 8 becomes "%8.2f",
    // while width 0 adds nothing. The last field holds one letter per argument consumed, without
    // length modifiers: "%lld ms" gives "d" and "%%" gives none. A format that brings its own
    // width, flag or star is refused.
    const Case cases[] = {
        {"%d", 7, true, "%7d", "d"},       {"%.2f", 8, true, "%8.2f", "f"}, {"%lld ms", 5, true, "%5lld ms", "d"},
        {"%%", 5, true, "%%", ""},         {"%s", 0, true, "%s", "s"},      {"%n", 3, false, "", ""},
        {"%*d", 3, false, "", ""},         {"%-5d", 3, false, "", ""},     {"%5d", 3, false, "", ""},
        {"%ls", 3, false, "", ""},         {"%", 3, false, "", ""},        {"%.2", 3, false, "", ""},
        {"%d%d%d%d%d%d%d%d%d%d%d", 9, false, "", ""}, {"%d%d%d%d%d%d", 9, true, "%9d%9d%9d%9d%9d%9d", "dddddd"}, {"%p", 3, false, "", ""},
    };
    for (const auto& c : cases) {
        std::string expanded, conversions;
        bool ok = expandDumpFormat(c.format, c.width, expanded, &conversions);
        EXPECT_EQ(ok, c.ok) << c.format;
        if (c.ok) {
            EXPECT_EQ(expanded, c.expanded) << c.format;
            EXPECT_EQ(conversions, c.conversions) << c.format;
        }
    }
}

// More rows than one line buffer holds: every row reaches the file, in order.
TEST_F(Dump, RowsBeyondOneBufferAllReachTheFile) {
    xdump_st* d = xdump_create(nullptr, 2, 0, "n", 10, 1, "pad", 35);
    xdump_set_path(d, dir_.c_str(), "big");
    // A row is 10 + 1 + 35 + 1 = 47 bytes with comma and newline. 3072000 / 47 is 65361, so 70361
    // rows are written.
    const int kRows = 3072000 / 47 + 5000;  // about 1.1 buffers of 47-byte rows
    for (int i = 0; i < kRows; ++i) {
        xdump_start(d);
        xdump_append(d, 0, "%d", i);
        xdump_append(d, 1, "%s", "p");
        xdump_end(d);
    }
    xdump_delete(d);
    auto found = files();
    ASSERT_EQ(found.size(), 1u);
    std::ifstream in(found[0]);
    std::string line;
    std::getline(in, line);
    int expected = 0;
    while (std::getline(in, line)) {
        // A lost, repeated or swapped row breaks the running count here; rows missing at the end
        // show only in the final total.
        ASSERT_EQ(std::stoi(trim(splitCsv(line)[0])), expected);
        ++expected;
    }
    EXPECT_EQ(expected, kRows);
}

}  // namespace
}  // namespace quorvel::engine
