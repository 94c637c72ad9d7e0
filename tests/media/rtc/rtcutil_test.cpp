/*
 * Checks the tag-length-value reader, clock and percent meter, UDP socket helper, dictionary and
 * directory helpers, CPU load figure and call parameters against real files, pipes, sockets and
 * threads. Time for the meter comes from a manual clock, so its windows are exact, while the CPU
 * test runs in real time and allows a tolerance. Tests share no state through this code; inside a
 * test the order matters, as successive reads advance one file and meter updates build on earlier
 * ones.
 */
#include "media/rtc/rtcutil.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "media/rtc/qvrtcparameters.h"
#include "media/rtc/xocutil.h"

namespace quorvel::media {
namespace {

using platform::QVValue;

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
// Tags and lengths below are both laid down this way.
void putLe32(FILE* f, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

TEST(RtcUtil, ReadTlvOverAGeneratedFile) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    putLe32(f, 0x01020304);
    putLe32(f, 5);
    std::fwrite("hello", 1, 5, f);
    putLe32(f, 7);
    putLe32(f, 0);  // an empty value
    // Read back as a signed 32-bit tag, this is -2.
    putLe32(f, 0xfffffffe);
    putLe32(f, 3);
    std::fwrite("abc", 1, 3, f);
    std::rewind(f);
    char buffer[16] = {};
    int32_t length = -1, tag = -1;
    ASSERT_EQ(read_tlv(f, buffer, sizeof buffer, &length, &tag), 0);
    EXPECT_EQ(tag, 0x01020304);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    ASSERT_EQ(read_tlv(f, buffer, sizeof buffer, &length, &tag), 0);
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(read_tlv(f, buffer, sizeof buffer, &length, &tag), 0);
    EXPECT_EQ(tag, -2);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // The three records are used up, so the next read finds no tag and gives -11. The 99 is a
    // marker that shows whether a failed read wrote to its outputs.
    length = tag = 99;
    EXPECT_EQ(read_tlv(f, buffer, sizeof buffer, &length, &tag), -11);
    EXPECT_EQ(length, 99);  // untouched on failure
    std::fclose(f);

    // Each failure, as one table: the bytes after the tag, the capacity, the result.
    struct Case {
        std::string after;
        int32_t capacity;
        int32_t result;
    };
    // Explicit sizes keep the zero bytes, which would otherwise end the strings early. The second
    // row states 11 bytes against a capacity of 10. In the last, 0x70000000 is below the capacity
    // of 0x7fffffff, so only the file's own size can reject it.
    const Case cases[] = {
        {std::string("\x02\x00", 2), 16, -12},                   // short length
        {std::string("\x0b\x00\x00\x00", 4) + "0123456789a", 10, -1000},  // longer than the buffer
        {std::string("\xff\xff\xff\xff", 4), 16, -1000},         // negative
        {std::string("\x00\x00\x00\x70", 4), 0x7fffffff, -1000}, // beyond the end of the file
    };
    for (const auto& c : cases) {
        FILE* g = std::tmpfile();
        putLe32(g, 1);
        std::fwrite(c.after.data(), 1, c.after.size(), g);
        std::rewind(g);
        EXPECT_EQ(read_tlv(g, buffer, c.capacity, &length, &tag), c.result) << c.result;
        std::fclose(g);
    }
    // A value cut short by a pipe (whose size is unknown) is -13.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The literal is split because a, b and c are hex digits and would be absorbed into the last
    // \x00 escape. It holds tag 1, length 8 and just 3 bytes of value; the size minus 1 drops the
    // terminating zero.
    const char partial[] = "\x01\x00\x00\x00\x08\x00\x00\x00" "abc";
    ASSERT_EQ(write(fds[1], partial, sizeof partial - 1), static_cast<ssize_t>(sizeof partial - 1));
    // With the write end still open, the reader would wait for the 5 remaining bytes instead of
    // seeing the end of the data.
    close(fds[1]);
    // The stream takes over the descriptor, so the fclose below also closes the pipe's read end.
    FILE* p = fdopen(fds[0], "r");
    EXPECT_EQ(read_tlv(p, buffer, sizeof buffer, &length, &tag), -13);
    std::fclose(p);
}

TEST(RtcUtil, TimestampPercentMeterAndUdpSocket) {
    engine::ScopedManualMediaClock clock(1000000);
    EXPECT_EQ(get_timestamp_ms(), 1000000);
    avrpercent_st s{0, 1000, 0, 0, 0};
    EXPECT_EQ(avrpercent_update(&s, 0, 0), 0);  // starts the meter
    int computed = 0;
    for (int i = 1; i <= 20; ++i) {
        clock->advanceMs(100);
        double before = s.percent;
        int64_t lastTime = s.last_time;
        avrpercent_update(&s, i * 10, i * 40);
        // A changed last_time marks a recomputation. In 20 steps of 100 ms it happens twice, at
        // steps 10 and 20; between them the percent must hold still.
        if (s.last_time != lastTime) ++computed;
        if (i % 10) {
            EXPECT_EQ(s.percent, before) << i;
        }
    }
    EXPECT_EQ(computed, 2);
    // The totals, 200 of 800, and the last window's growth, 100 of 400, both come to 25.
    EXPECT_DOUBLE_EQ(s.percent, 25.0);
    // A whole window passes, so elapsed time can't be why the percent stays. The total is still
    // the 800 of step 20, which leaves no growth to divide by.
    clock->advanceMs(1000);
    EXPECT_DOUBLE_EQ(avrpercent_update(&s, 900, 800), 25.0);  // the total did not grow

    // Port 0 lets the system pick a free port; getsockname then tells which one, in network byte
    // order. The first socket has to stay open until the second attempt has failed.
    int32_t a = create_udp_socket(0);
    ASSERT_GE(a, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(create_udp_socket(ntohs(addr.sin_port)), -1);  // the port is taken
    close(a);
}

TEST(XOCUtilTest, DictionaryReadsAndMakeDir) {
    QVValue::Dictionary d{{"zero", QVValue::int32(0)}, {"seven", QVValue::int64(7)}, {"yes", QVValue::boolean(true)},
                          {"text", QVValue("42")}, {"obj", QVValue("x")}};
    QVValue dict(d);
    // A stored zero counts as present, so the default of 5 must not replace it.
    EXPECT_EQ(XOCUtil::dictionaryGetLongByKeyWithDefault(dict, "zero", 5), 0);
    EXPECT_EQ(XOCUtil::dictionaryGetLongByKeyWithDefault(dict, "missing", 5), 5);
    // Text holding a number is converted.
    EXPECT_EQ(XOCUtil::dictionaryGetLongByKeyWithDefault(dict, "text", 5), 42);
    EXPECT_TRUE(XOCUtil::dictionaryGetBoolByKeyWithDefault(dict, "seven", false));
    EXPECT_FALSE(XOCUtil::dictionaryGetBoolByKeyWithDefault(dict, "zero", true));
    EXPECT_TRUE(XOCUtil::dictionaryGetBoolByKeyWithDefault(dict, "missing", true));
    EXPECT_TRUE(XOCUtil::dictionaryGetObjectByKeyWithDefault(dict, "missing", QVValue()).isNull());
    EXPECT_EQ(XOCUtil::dictionaryGetObjectByKeyWithDefault(dict, "obj", QVValue()).text(), "x");

    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/xoc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string nested = std::string(tmpl) + "/a/b/c";
    EXPECT_TRUE(XOCUtil::makeDir(nested));
    struct stat st {};
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(XOCUtil::makeDir(nested));  // exists: nothing to do
    std::filesystem::remove_all(tmpl);
}

TEST(XOCUtilTest, CpuUsageOfASpinningThreadIsNearOneCore) {
    std::atomic<bool> stop{false}, running{false};
    std::thread spinner([&] {
        running = true;
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
    while (!running.load()) std::this_thread::yield();
    // What the spinner really got over the same window (on an idle machine one whole core), read
    // from its own CPU clock: a busy machine lowers both figures alike.
    clockid_t spinnerClock;
    ASSERT_EQ(pthread_getcpuclockid(spinner.native_handle(), &spinnerClock), 0);
    auto cpuNs = [&] {
        timespec t{};
        clock_gettime(spinnerClock, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    // Drops any earlier sample so that the load covers the window bracketed by the two spinner
    // readings.
    XOCUtil::resetCpuSample();
    double cpu0 = cpuNs();
    auto wall0 = std::chrono::steady_clock::now();
    int64_t load = XOCUtil::GetCpuUsagePercentage();  // measured over its own first window
    double cpu1 = cpuNs();
    double wallNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count();
    // The spinner's clock has been read for the last time, as it belongs to a live thread. Without
    // the flag, join would never return.
    stop = true;
    spinner.join();
    double spinnerPercent = (cpu1 - cpu0) / wallNs * 100;
    // The process's figure holds the spinner's share (ticks of 10 ms over a 200 ms window: a few
    // percent of rounding), and little else: the other threads sleep.
    EXPECT_GE(static_cast<double>(load), spinnerPercent - 15) << spinnerPercent;
    // For example, 190 ms of CPU time over 200 ms is 95 percent, which accepts loads from 80 to
    // 110.
    EXPECT_LE(static_cast<double>(load), spinnerPercent + 15) << spinnerPercent;
    EXPECT_GT(load, 0);
}

TEST(RtcParameters, FreshRecordAndConfiguration) {
    QVRtcParameters p;
    EXPECT_TRUE(p.captureVideo());
    EXPECT_TRUE(p.receiveVideo());
    EXPECT_TRUE(p.captureAudio());
    EXPECT_TRUE(p.receiveAudio());
    EXPECT_EQ(p.videoWidth(), 0);
    EXPECT_EQ(p.videoCodec(), "");
    EXPECT_EQ(p.maxVideoKbps(), 0);

    QVRtcParameters only;
    only.setMaxVideoKbps(300);
    // Only the key given changes anything: the 300 set before and the audio default both survive.
    only.applyConfiguration(QVValue(QVValue::Dictionary{{"capVideo", QVValue::boolean(false)}}), &only);
    EXPECT_FALSE(only.captureVideo());
    EXPECT_EQ(only.maxVideoKbps(), 300);
    EXPECT_TRUE(only.captureAudio());

    struct Case {
        int64_t maxV, relayV, maxA, relayA, wantRelayV, wantRelayA;
    };
    // The relay rate is capped by the maximum, and a maximum of 0 means no cap: 800 under 500
    // becomes 500, 800 under 0 stays 800, and 800 under 900 is already low enough.
    const Case cases[] = {{500, 800, 0, 64, 500, 64}, {0, 800, 32, 64, 800, 32}, {900, 800, 64, 32, 800, 32}};
    for (const auto& c : cases) {
        // A new record for each row keeps one row's limits out of the next.
        QVRtcParameters q;
        q.applyConfiguration(QVValue(QVValue::Dictionary{{"maxVKbps", QVValue::int64(c.maxV)},
                                                         {"relayVKbps", QVValue::int64(c.relayV)},
                                                         {"maxAKbps", QVValue::int64(c.maxA)},
                                                         {"relayAKbps", QVValue::int64(c.relayA)},
                                                         {"prefVC", QVValue("H264")},
                                                         {"heigth", QVValue::int64(720)}}),
                             &q);
        EXPECT_EQ(q.relayVideoKbps(), c.wantRelayV);
        EXPECT_EQ(q.relayAudioKbps(), c.wantRelayA);
        EXPECT_EQ(q.videoCodec(), "H264");
        // The 720 arrives under the key spelled "heigth", so the spelling above has to match the
        // one that is looked up.
        EXPECT_EQ(q.videoHeight(), 720);
    }
}

}  // namespace
}  // namespace quorvel::media
