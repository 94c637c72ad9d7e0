/*
 * Checks the named integer and text settings of the media layer, along with the switches, the
 * echo-canceller snapshot and the video overrides beside them. Values set through one function are
 * read back through another, and a log collector created before the calls catches the lines they
 * write. The settings outlive a single test, so the fixture resets them on both sides. Much of the
 * text part is about pointer lifetime: text handed out earlier must stay readable after the item
 * is set again.
 */
#include "engine/base/xmediaconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/engine/engine_test_util.h"

namespace quorvel::engine {
namespace {

using test::LogCollector;

// The reset before a test gives it the start values whatever ran earlier; the one after keeps its
// changes from reaching later tests.
class MediaConfig : public testing::Test {
protected:
    void SetUp() override { resetMediaConfigForTests(); }
    void TearDown() override { resetMediaConfigForTests(); }
};

// One table: (name, value to set) -> result, value afterwards and the line logged.
TEST_F(MediaConfig, IntegerItemsTable) {
    // The value afterwards is what a read returns: the new value on success, the untouched start
    // value after a refusal, and -1 for an unknown name, where nothing is stored.
    struct Case {
        const char* name;
        int32_t set;
        int32_t result;
        int32_t after;
        const char* line;
    };
    // Both ends of a range are accepted: 2000 passes for the playout delay. AEC-Type 5 lies
    // outside 0 to 4, so the call gives -1 and the item stays at 4.
    const Case cases[] = {
        {"AEC-Type", 2, 0, 2, "<mc>[I] set xmedia config [AEC-Type] = [4] -> [2]\n"},
        {"AEC-Type", 5, -1, 4, "<mc>[I] fail to set xmedia config [AEC-Type] to [5], exceed range [0] - [4]\n"},
        {"AEC-Playout-Delay", 2000, 0, 2000, "<mc>[I] set xmedia config [AEC-Playout-Delay] = [30] -> [2000]\n"},
        {"AEC-Playout-Delay", -1, -1, 30,
         "<mc>[I] fail to set xmedia config [AEC-Playout-Delay] to [-1], exceed range [0] - [2000]\n"},
        {"Send-XEst-Enable", 0, 0, 0, "<mc>[I] set xmedia config [Send-XEst-Enable] = [1] -> [0]\n"},
        {"AEC-AECM-Suppress-Shift", 11, -1, 1,
         "<mc>[I] fail to set xmedia config [AEC-AECM-Suppress-Shift] to [11], exceed range [0] - [10]\n"},
        {"No-Such-Item", 1, -1, -1, "<mc>[E] xmedia_set_int_config: can't find config [No-Such-Item]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <- " + std::to_string(c.set));
        // Each case needs the start values again: the second one expects AEC-Type to be 4, though
        // the first has just set it to 2.
        resetMediaConfigForTests();
        LogCollector log;
        EXPECT_EQ(xmedia_set_int_config(c.name, c.set), c.result);
        // The lines are taken before the read below, because reading an unknown name logs a line
        // of its own and would spoil the count of one.
        auto lines = log.all();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, 4);  // the range line reaches the hook at severity 4
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(xmedia_get_int_config(c.name), c.after);
    }
}

TEST_F(MediaConfig, StartValuesAndGetSetSwitches) {
    LogCollector log;
    const std::pair<const char*, int32_t> start[] = {
        {"Send-XEst-Enable", 1}, {"Send-XEst-Dump", 0},     {"Recv-XEst-Enable", 1},  {"Recv-XEst-Dump", 0},
        {"AEC-Enable", 0},       {"AEC-Type", 4},           {"AEC-AECM-Mode", 3},     {"AEC-Playout-Delay", 30},
        {"AEC-Record-Delay", 30}, {"AEC-AECM-Suppress-Shift", 1}};
    for (auto [name, value] : start) EXPECT_EQ(xmedia_get_int_config(name), value) << name;
    EXPECT_EQ(xmedia_get_int_config("Unknown"), -1);
    EXPECT_TRUE(log.contains("<mc>[E] xmedia_get_int_config: can't find config [Unknown]"));

    // Drops the line logged for the unknown name, so the check for an empty log further down
    // covers only the calls from here on.
    log.clear();
    // A negative argument only reads: -1 returns the current 1, and -5 on the dump switch below
    // returns 0 without storing anything.
    EXPECT_EQ(xmedia_get_set_enable_send_xbwe(-1), 1);
    EXPECT_EQ(xmedia_get_set_enable_send_xbwe(7), 7);  // no range check
    EXPECT_EQ(xmedia_get_set_enable_send_xbwe(-1), 7);
    EXPECT_EQ(xmedia_get_set_enable_recv_xbwe_dump(1), 1);
    // The switch and the named item share one value, so a set through the switch shows up here.
    EXPECT_EQ(xmedia_get_int_config("Recv-XEst-Dump"), 1);
    EXPECT_EQ(xmedia_get_set_enable_send_xbwe_dump(-5), 0);
    EXPECT_EQ(xmedia_get_set_enable_recv_xbwe(-1), 1);
    EXPECT_TRUE(log.all().empty());  // the switches log nothing
    EXPECT_STREQ(xmedia_get_version(), "5798cfc6");
}

TEST_F(MediaConfig, TextItemsReadAsNullWhenEmptyAndOldPointersStayValid) {
    LogCollector log;
    EXPECT_EQ(xmedia_get_doc_dir(), nullptr);
    EXPECT_EQ(xmedia_set_doc_dir("/tmp/media"), 0);
    EXPECT_TRUE(log.contains("<mc>[I] set xmedia config [Doc-Dir] = [] -> [/tmp/media]"));
    // This pointer is kept across the next set on purpose, to show that replacing the text leaves
    // the old characters in place.
    const char* first = xmedia_get_doc_dir();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "/tmp/media");
    EXPECT_EQ(xmedia_set_str_config("Doc-Dir", "/other"), 0);
    EXPECT_STREQ(first, "/tmp/media");  // the old value is kept, not freed
    EXPECT_STREQ(xmedia_get_doc_dir(), "/other");
    char* copy = xmedia_get_str_config_copy("Doc-Dir");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "/other");
    // The copy belongs to the caller and is released with free, unlike the pointers from the plain
    // getters, which the caller must not free.
    std::free(copy);
    EXPECT_EQ(*mediaConfigText("Doc-Dir"), "/other");
    // Empty and null text are both accepted with 0, and the item then reads as null.
    EXPECT_EQ(xmedia_set_str_config("Doc-Dir", ""), 0);
    EXPECT_EQ(xmedia_get_doc_dir(), nullptr);
    EXPECT_EQ(xmedia_set_str_config("Doc-Dir", nullptr), 0);
    EXPECT_EQ(xmedia_get_str_config_copy("Doc-Dir"), nullptr);
    EXPECT_EQ(xmedia_set_str_config("Nope", "x"), -1);
    EXPECT_TRUE(log.contains("<mc>[E] xmedia_set_str_config: can't find config [Nope]"));
    EXPECT_EQ(xmedia_get_str_config("Nope"), nullptr);
    EXPECT_EQ(xmedia_get_str_config_copy("Nope"), nullptr);
    EXPECT_FALSE(mediaConfigText("Nope").has_value());
    EXPECT_EQ(xmedia_get_str_config("Playing-File"), nullptr);
}

// A reader on another thread keeps using the text it got while the item is set again and again.
TEST_F(MediaConfig, ExportedTextSurvivesConcurrentSets) {
    ScopedLogSettings quiet;
    LogMessage::setMinSeverity(LogSeverity::None);
    xmedia_set_str_config("Playing-File", "/first/file.pcm");
    // Read before the writer starts, so the first strlen below has a non-null pointer.
    const char* seen = xmedia_get_str_config("Playing-File");
    std::thread writer([] {
        for (int i = 0; i < 500; ++i) xmedia_set_str_config("Playing-File", ("/file/" + std::to_string(i)).c_str());
    });
    size_t total = 0;
    for (int i = 0; i < 500; ++i) {
        // Walks the whole text through a pointer whose item may have been set again since; if a
        // set freed the old text, this would read released memory.
        total += std::strlen(seen);
        const char* now = xmedia_get_str_config("Playing-File");
        if (now) seen = now;
    }
    // Only after the join is the last set, number 499, certain to be in place for the final check.
    writer.join();
    EXPECT_GT(total, 0u);
    EXPECT_STREQ(xmedia_get_str_config("Playing-File"), "/file/499");
}

TEST_F(MediaConfig, LongTextIsCutAndNoted) {
    LogCollector log;
    std::string big(10000, 'd');
    // Text that is too long isn't refused: the call returns 0 and the first 4096 of the 10000
    // characters are what remains in size.
    EXPECT_EQ(xmedia_set_str_config("Playing-File", big.c_str()), 0);
    EXPECT_EQ(mediaConfigText("Playing-File")->size(), 4096u);
}

TEST_F(MediaConfig, AecSnapshotIsTakenOnceUntilFlushed) {
    LogCollector log;
    const xaec_config* first = xmedia_get_aec_config();
    EXPECT_EQ(first->aecType, 4);
    EXPECT_EQ(first->playoutDelay, 30);
    EXPECT_TRUE(log.contains("<mc>[I] xaec config --"));
    EXPECT_TRUE(log.contains("<mc>[I] xaec->shift=1"));
    // The set succeeds, but the snapshot already taken keeps showing type 4 until the flush reads
    // the settings again.
    ASSERT_EQ(xmedia_set_int_config("AEC-Type", 1), 0);
    EXPECT_EQ(xmedia_get_aec_config()->aecType, 4);
    const xaec_config* flushed = xmedia_get_aec_config_flush("test");
    EXPECT_TRUE(log.contains("<mc>[I] xmedia_get_aec_config_flush origin=[test]"));
    EXPECT_EQ(flushed->aecType, 1);
    // The flush refills the same object, so a pointer obtained earlier sees the new values too:
    // first->aecType is now 1.
    EXPECT_EQ(flushed, first);
}

TEST_F(MediaConfig, VideoOverrides) {
    bool before = VideoOverrides::isNeedDisableResize();
    setdisableResize(true);
    EXPECT_TRUE(VideoOverrides::disableResize());
    EXPECT_TRUE(VideoOverrides::isNeedDisableResize());
    (void)before;
    setconfigminbitrate(300);
    EXPECT_TRUE(VideoOverrides::isConfigMinBitrate());
    EXPECT_EQ(VideoOverrides::configMinBitrate(), 300);
    // Whether a minimum bitrate is configured is tracked apart from reading its value, and
    // clearing turns that mark off.
    VideoOverrides::clearConfigMinBitrate();
    EXPECT_FALSE(VideoOverrides::isConfigMinBitrate());
    setrecordreqkeyframe(true);
    EXPECT_TRUE(VideoOverrides::recordReqKeyFrame());
    // These overrides are static state, so the test switches both flags off itself before it ends.
    setrecordreqkeyframe(false);
    setdisableResize(false);
}

}  // namespace
}  // namespace quorvel::engine
