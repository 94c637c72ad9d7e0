// WAV files: the writer and the playout recording (names, exclusive creation, the format as
// independent tools read it), the reader against hostile and unplayable files, and the
// "Playing-File" playback.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "engine/audio/playoutrecorder.h"
#include "engine/audio/wavconstants.h"
#include "engine/audio/wavfile.h"
#include "engine/base/xmediaconfig.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine {
namespace {

using test::runCommand;
using test::TempDir;
using test::toolPresent;

// With the default amplitude the peak stays within 16 bits, so the cast cannot overflow. At 1000
// Hz and 16000 samples a second one period is 16 samples: sample 0 is 0 and sample 4 is 12000.
std::vector<int16_t> tone(double hz, int rate, int samples, double amplitude = 12000) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return out;
}

// Gives an empty vector when the file cannot be opened, so a comparison of size or content then
// fails instead of the read throwing.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream closes on return, so a reader opened after the call sees
// all the bytes.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// RIFF numbers are little-endian, so the low byte goes first: 0xFFFE is stored as FE FF.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Takes exactly four characters and writes no terminator, which is why the name of the format
// chunk is passed with its trailing space.
void tag(std::vector<uint8_t>& b, const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
}

// A WAV file assembled from parts, so that each case changes one thing.
struct WavParts {
    // The defaults make a playable file of 108 bytes: 12 of RIFF/WAVE header, 24 of format chunk,
    // 8 of data header and 64 of samples, which is 32 mono frames. A case that changes one field
    // is therefore judged on that field.
    uint16_t formatTag = 1;
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    int32_t blockAlign = -1;  // -1: channels × 2
    int32_t byteRate = -1;    // -1: rate × block align
    // Only the size the chunk declares. The bytes really written are 16 plus fmtExtra, so a
    // well-formed longer chunk needs both fields set together, and a lying one sets this field
    // alone.
    uint32_t fmtSize = 16;
    std::vector<uint8_t> fmtExtra;      // after the 16 bytes
    std::vector<uint8_t> beforeFormat;  // whole chunks before "fmt "
    std::vector<uint8_t> beforeData;    // whole chunks between "fmt " and "data"
    bool dataFirst = false;
    bool noData = false;
    // Wider than the 32-bit field in the file, so that -1 can mean "not set" while every size the
    // header can hold, 0 included, can still be asked for.
    int64_t dataSize = -1;  // -1: the real size
    int64_t riffSize = -1;  // -1: the real size
    std::vector<uint8_t> samples = std::vector<uint8_t>(64, 1);

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> fmt;
        tag(fmt, "fmt ");
        put32(fmt, fmtSize);
        put16(fmt, formatTag);
        put16(fmt, channels);
        put32(fmt, rate);
        // Follows the bit depth: mono gives 1 at 8 bits, 2 at 16 and 3 at 24. The cases with
        // another depth thus have a header that agrees with itself, and the depth is what they put
        // to the test.
        uint16_t align = blockAlign < 0 ? static_cast<uint16_t>(channels * bits / 8) : static_cast<uint16_t>(blockAlign);
        // Built from the block align just written, even an overridden one: with a block align of 3
        // at 16000 Hz it becomes 48000, so that case has one disagreement and not two.
        put32(fmt, byteRate < 0 ? rate * align : static_cast<uint32_t>(byteRate));
        put16(fmt, align);
        put16(fmt, bits);
        fmt.insert(fmt.end(), fmtExtra.begin(), fmtExtra.end());
        std::vector<uint8_t> data;
        tag(data, "data");
        put32(data, dataSize < 0 ? static_cast<uint32_t>(samples.size()) : static_cast<uint32_t>(dataSize));
        data.insert(data.end(), samples.begin(), samples.end());
        std::vector<uint8_t> body;
        tag(body, "WAVE");
        body.insert(body.end(), beforeFormat.begin(), beforeFormat.end());
        if (dataFirst) body.insert(body.end(), data.begin(), data.end());
        body.insert(body.end(), fmt.begin(), fmt.end());
        body.insert(body.end(), beforeData.begin(), beforeData.end());
        // The data chunk is written once at most. noData has an effect only while dataFirst is
        // false.
        if (!dataFirst && !noData) body.insert(body.end(), data.begin(), data.end());
        std::vector<uint8_t> out;
        tag(out, "RIFF");
        // The RIFF size counts from the "WAVE" tag on, so it is 8 less than the file: 100 for the
        // default file of 108 bytes.
        put32(out, riffSize < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(riffSize));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

// The declared size and the number of bytes that follow are separate, so a chunk can carry a pad
// byte (3 declared, 4 present) or claim far more than it holds. The filler differs from the sample
// bytes, so reading it as audio would show.
std::vector<uint8_t> chunk(const char* id, uint32_t declared, size_t real) {
    std::vector<uint8_t> c;
    tag(c, id);
    put32(c, declared);
    c.resize(c.size() + real, 0x20);
    return c;
}

// The extensible form's fmt extension: cbSize 22, valid bits, channel mask, sub-format.
std::vector<uint8_t> extensible(uint16_t subFormat) {
    // Yields 24 bytes, which with the 16 basic ones make the fmtSize of 40 its users set. The 22
    // counts what follows it: 2 + 4 + 2 + 14. The sub-format is 16 bytes long, with the format tag
    // in its first two and the fixed tail in the rest.
    std::vector<uint8_t> e;
    put16(e, 22);
    put16(e, 16);
    put32(e, 4);
    put16(e, subFormat);
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    e.insert(e.end(), tail, tail + 14);
    return e;
}

TEST(WavReader, AcceptsPlayableFilesAndBoundsEveryChunk) {
    struct Case {
        const char* name;
        std::function<void(WavParts&)> change;
        bool accepted;
        uint64_t frames;  // when accepted
    };
    // The frame counts follow from the 64 sample bytes: stereo has 4 bytes a frame, so 16 frames,
    // and 63 mono bytes hold 31 whole frames. A RIFF size of 46 covers the tag (4), the format
    // chunk (24), the data header (8) and 10 sample bytes, which is 5 frames.
    const Case cases[] = {
        {"plain mono", [](WavParts&) {}, true, 32},
        {"stereo 48 kHz", [](WavParts& p) { p.channels = 2, p.rate = 48000; }, true, 16},
        {"odd LIST chunk is padded and skipped",
         [](WavParts& p) {
             // Chunks start on even offsets. A reader that moved on by the declared 3 bytes would
             // take the pad byte for the start of the next chunk's name and never find the data.
             p.beforeData = chunk("LIST", 3, 4);
         },
         true, 32},
        {"chunk before fmt skipped", [](WavParts& p) { p.beforeFormat = chunk("JUNK", 8, 8); }, true, 32},
        {"extensible PCM",
         [](WavParts& p) {
             p.formatTag = 0xFFFE, p.fmtSize = 40, p.fmtExtra = extensible(1);
         },
         true, 32},
        {"data size beyond the file is cut to the bytes present", [](WavParts& p) { p.dataSize = 0x7FFFFFF0; }, true,
         32},
        {"data of odd length keeps whole frames", [](WavParts& p) { p.samples.resize(63); }, true, 31},
        {"RIFF size shorter than the file ends the chunks", [](WavParts& p) { p.riffSize = 4 + 24 + 8 + 10; }, true,
         5},
        {"fmt chunk larger than any format", [](WavParts& p) { p.fmtSize = 100000; }, false, 0},
        {"fmt chunk shorter than 16 bytes", [](WavParts& p) { p.fmtSize = 14; }, false, 0},
        {"chunk size beyond the file", [](WavParts& p) { p.beforeData = chunk("LIST", 0xFFFFFFF0u, 4); }, false, 0},
        {"data before fmt", [](WavParts& p) { p.dataFirst = true; }, false, 0},
        {"no data chunk", [](WavParts& p) { p.noData = true; }, false, 0},
        {"8-bit", [](WavParts& p) { p.bits = 8; }, false, 0},
        {"24-bit", [](WavParts& p) { p.bits = 24; }, false, 0},
        {"float", [](WavParts& p) { p.formatTag = 3, p.bits = 32; }, false, 0},
        {"mu-law", [](WavParts& p) { p.formatTag = 7, p.bits = 8; }, false, 0},
        {"extensible float",
         [](WavParts& p) {
             // Differs from the accepted extensible case in the sub-format alone, so the reader
             // has to look past the outer tag to refuse it.
             p.formatTag = 0xFFFE, p.fmtSize = 40, p.fmtExtra = extensible(3);
         },
         false, 0},
        {"extensible too short", [](WavParts& p) { p.formatTag = 0xFFFE; }, false, 0},
        {"no channels", [](WavParts& p) { p.channels = 0; }, false, 0},
        {"six channels", [](WavParts& p) { p.channels = 6; }, false, 0},
        {"96 kHz", [](WavParts& p) { p.rate = 96000; }, false, 0},
        {"4 kHz", [](WavParts& p) { p.rate = 4000; }, false, 0},
        {"block align disagrees", [](WavParts& p) { p.blockAlign = 3; }, false, 0},
        {"byte rate disagrees", [](WavParts& p) { p.byteRate = 1; }, false, 0},
        {"more chunks than walked",
         [](WavParts& p) {
             // Each chunk is well formed, so only their number can be the reason for refusal: the
             // format and data chunks bring the total to kMaxChunks + 2, and the data chunk comes
             // last.
             for (int i = 0; i < wav::kMaxChunks; ++i) {
                 auto c = chunk("JUNK", 2, 2);
                 p.beforeData.insert(p.beforeData.end(), c.begin(), c.end());
             }
         },
         false, 0},
    };
    for (const auto& c : cases) {
        WavParts parts;
        c.change(parts);
        auto bytes = parts.bytes();
        // Fresh for each case, so a message left by an earlier refusal cannot pass for this one's.
        std::string error;
        auto r = WavReader::fromBytes(bytes.data(), bytes.size(), &error);
        EXPECT_EQ(r != nullptr, c.accepted) << c.name << ": " << error;
        if (!c.accepted) {
            EXPECT_FALSE(error.empty()) << c.name;
            continue;
        }
        // The check above does not end the test, so a case wrongly refused must be left here
        // before its null reader is used. The cases after it still run.
        if (!r) continue;
        EXPECT_EQ(r->frameCount(), c.frames) << c.name;
        // The read below asks for 4 frames more than there are. In stereo that is 8 samples, so
        // even a reader that filled the whole request would stay inside this vector.
        std::vector<int16_t> out(r->frameCount() * r->format().channels + 8);
        EXPECT_EQ(r->read(out.data(), r->frameCount() + 4), c.frames) << c.name;
        // Two sample bytes of 1 make 0x0101, which shows that reading began at the data and not in
        // a header or a skipped chunk. The next read must then give 0, as the first one used up
        // every frame.
        EXPECT_EQ(out[0], 0x0101) << c.name;
        EXPECT_EQ(r->read(out.data(), 1), 0u) << c.name;
    }

    // Headers that are not RIFF/WAVE at all, and cut headers.
    WavParts plain;
    auto good = plain.bytes();
    // The cuts fall on the edges of the 44 header bytes: nothing at all, one byte short of the
    // 12-byte RIFF/WAVE header, that header alone, one byte short of the format chunk's own header
    // (20), and one byte short of the end of the data header (44).
    for (size_t cut : {size_t{0}, size_t{11}, size_t{12}, size_t{19}, size_t{43}}) {
        std::string error;
        EXPECT_EQ(WavReader::fromBytes(good.data(), cut, &error), nullptr) << cut;
    }
    // Both copies keep their full length and differ from the good file in one letter, the last of
    // "RIFF" or the first of "WAVE", so each tag is shown to be compared on its own.
    auto riffx = good;
    riffx[3] = 'X';
    auto wavex = good;
    wavex[8] = 'w';
    for (const auto& b : {riffx, wavex}) {
        std::string error;
        EXPECT_EQ(WavReader::fromBytes(b.data(), b.size(), &error), nullptr);
        EXPECT_EQ(error, "not a RIFF/WAVE file");
    }
}

TEST(WavReader, ReadsFilesOfIndependentToolsAndRefusesWhatItCannotPlay) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(WavReader::openFile(dir.file("missing.wav"), &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    EXPECT_EQ(WavReader::openFile(dir.path(), &error), nullptr);  // a folder
    EXPECT_NE(error.find("not a regular file"), std::string::npos);
    // A plain blocking open of a FIFO for reading waits until someone opens it for writing. A
    // reader that did this would hang the test here.
    std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(WavReader::openFile(fifo, &error), nullptr);  // no wait for a writer
    EXPECT_NE(error.find("not a regular file"), std::string::npos);

    // Placed after the checks on missing files, folders and FIFOs, which need no tools and so run
    // on every machine.
    if (!toolPresent("sox") || !toolPresent("ffmpeg")) GTEST_SKIP() << "sox/ffmpeg not installed";
    struct Made {
        std::string command;
        bool accepted;
        uint16_t channels;
        uint32_t rate;
    };
    const std::string out = dir.path() + "/";
    // The order of the rows matters: row n must write the n-th letter's file, because the loop
    // below derives the path from the position. The title given to ffmpeg makes it write a LIST
    // chunk, so that file also shows a real tool's extra chunk being skipped.
    const Made made[] = {
        {"sox -n -r 44100 -c 2 -b 16 " + out + "a.wav synth 0.25 sine 440", true, 2, 44100},
        {"sox -n -r 8000 -c 1 -b 16 " + out + "b.wav synth 0.25 sine 440", true, 1, 8000},
        {"ffmpeg -v error -f lavfi -i sine=frequency=500:sample_rate=48000:duration=0.25 -metadata title=x "
         "-c:a pcm_s16le " + out + "c.wav",
         true, 1, 48000},
        {"sox -n -r 16000 -c 1 -b 8 " + out + "d.wav synth 0.25 sine 440", false, 0, 0},
        {"sox -n -r 16000 -c 1 -b 24 " + out + "e.wav synth 0.25 sine 440", false, 0, 0},
        {"ffmpeg -v error -f lavfi -i sine=frequency=500:sample_rate=16000:duration=0.25 -c:a pcm_f32le " + out +
             "f.wav",
         false, 0, 0},
        {"ffmpeg -v error -f lavfi -i sine=frequency=500:sample_rate=16000:duration=0.25 -c:a pcm_mulaw " + out +
             "g.wav",
         false, 0, 0},
        {"sox -n -r 96000 -c 1 -b 16 " + out + "h.wav synth 0.25 sine 440", false, 0, 0},
    };
    char name = 'a';
    for (const auto& m : made) {
        int status = 0;
        runCommand(m.command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << m.command;
        std::string path = dir.file(std::string(1, name++) + ".wav");
        auto r = WavReader::openFile(path, &error);
        ASSERT_EQ(r != nullptr, m.accepted) << m.command << ": " << error;
        if (!r) continue;
        EXPECT_EQ(r->format().channels, m.channels) << m.command;
        EXPECT_EQ(r->format().sampleRate, m.rate) << m.command;
        // Each tone lasts 0.25 s, so 44100 Hz gives 11025 frames and 8000 Hz gives 2000. Channels
        // do not enter, as a frame holds one sample of each.
        EXPECT_EQ(r->frameCount(), m.rate / 4) << m.command;
    }
}

// Gives each test an empty folder as "Doc-Dir". That setting is global, so it is reset before and
// after each test and does not reach the next one.
class PlayoutRecording : public ::testing::Test {
protected:
    void SetUp() override {
        resetMediaConfigForTests();
        ASSERT_FALSE(dir_.path().empty());
        xmedia_set_doc_dir(dir_.path().c_str());
    }
    void TearDown() override { resetMediaConfigForTests(); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir dir_;
    // Serves for its address, which the recorder puts into the file name.
    int engine_ = 0;
};

// 2026-12-15 10:20:30 local time.
std::time_t fixedTime() {
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 are December 2026. With tm_isdst
    // at -1 mktime works out daylight saving itself, and the local time reads the same in whatever
    // zone the test runs.
    std::tm t{};
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 15, t.tm_hour = 10, t.tm_min = 20, t.tm_sec = 30, t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST_F(PlayoutRecording, OneRecordingAtATimeNamedByStartTimeAndEngine) {
    PlayoutRecorder rec(&engine_);
    rec.setTimeSource(fixedTime);
    EXPECT_EQ(rec.stop(), "");  // idle
    ASSERT_TRUE(rec.start());
    EXPECT_FALSE(rec.start());  // one at a time
    // 0.1 s of mono sound: 1600 samples, 3200 bytes in the file.
    auto samples = tone(1000, 16000, 1600);
    EXPECT_TRUE(rec.onPlayout(samples.data(), samples.size(), 16000, 1));
    EXPECT_FALSE(rec.onPlayout(samples.data(), samples.size(), 48000, 1));  // not the recording format
    EXPECT_FALSE(rec.onPlayout(samples.data(), samples.size(), 16000, 2));
    std::string path = rec.stop();
    char address[32];
    // Prints the pointer with the same library's %p, since the look of an address differs between
    // platforms and cannot be written out as a constant.
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&engine_));
    EXPECT_EQ(path, dir_.path() + "/voe_20261215_102030_" + address + "_playout.wav");
    EXPECT_EQ(rec.stop(), "");
    EXPECT_FALSE(rec.onPlayout(samples.data(), samples.size(), 16000, 1));  // after the stop

    struct stat st {};
    // lstat looks at the name itself and not at what a link would lead to, so the mode and size
    // are those of the file the recorder made.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the one accepted block is in the file. The blocks of another rate or channel count, and
    // the one after the stop, added nothing.
    EXPECT_EQ(st.st_size, static_cast<off_t>(wav::kHeaderBytes + 3200));
    std::string error;
    auto r = WavReader::openFile(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(r->format().sampleRate, 16000u);
    EXPECT_EQ(r->format().channels, 1);
    std::vector<int16_t> back(1600);
    ASSERT_EQ(r->read(back.data(), back.size()), 1600u);
    EXPECT_EQ(back, samples);

    // Without "Doc-Dir" nothing starts.
    xmedia_set_doc_dir("");
    PlayoutRecorder other(&engine_);
    EXPECT_FALSE(other.start());
    EXPECT_EQ(other.stop(), "");
    // A folder that does not exist is not made for the recording; start fails and leaves the
    // recorder idle.
    xmedia_set_doc_dir((dir_.path() + "/no-such-folder").c_str());
    EXPECT_FALSE(other.start());
    EXPECT_FALSE(other.isRecording());
}

// Two recordings started within one second: the second takes "-1" and the first keeps its
// samples; a link planted under the next name is not followed. (Opened truncating under one name,
// the second recording emptied the first, and a planted link sent the recording into its target.)
TEST_F(PlayoutRecording, NamesTakenWithinOneSecondAreNeverReopened) {
    PlayoutRecorder rec(&engine_);
    // The clock stands still, so every start below begins from the same plain name and has to look
    // for a free one.
    rec.setTimeSource(fixedTime);
    auto first = tone(1000, 16000, 1600);
    ASSERT_TRUE(rec.start());
    rec.onPlayout(first.data(), first.size(), 16000, 1);
    std::string one = rec.stop();
    ASSERT_FALSE(one.empty());

    ASSERT_TRUE(rec.start());
    std::string two = rec.stop();
    // Cuts the name back to folder, time and address. The number goes between the address and
    // "_playout.wav", so the expected names are built from this stem.
    const std::string stem = one.substr(0, one.size() - std::strlen("_playout.wav"));
    EXPECT_EQ(two, stem + "-1_playout.wav");
    EXPECT_EQ(readFile(one).size(), wav::kHeaderBytes + 3200) << "the first recording was overwritten";

    // A link under the next name, to a file outside.
    std::string victim = dir_.file("victim.txt");
    writeFile(victim, {'k', 'e', 'e', 'p'});
    // The link occupies "-2", so the next recording must move on to "-3". Afterwards the target
    // must still hold its four bytes and the link must still be a link, neither written through
    // nor replaced.
    ASSERT_EQ(symlink(victim.c_str(), (stem + "-2_playout.wav").c_str()), 0);
    ASSERT_TRUE(rec.start());
    rec.onPlayout(first.data(), first.size(), 16000, 1);
    std::string three = rec.stop();
    EXPECT_EQ(three, stem + "-3_playout.wav");
    EXPECT_EQ(readFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    struct stat st {};
    ASSERT_EQ(lstat((stem + "-2_playout.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A link planted under the plain name of a later second.
    rec.setTimeSource([] { return fixedTime() + 1; });
    // The address is what follows the last underscore of the stem, whatever underscores the
    // folder's path contains. This start finds the link at the very first name it tries, so the
    // name without a number must be created exclusively too.
    const std::string later = dir_.path() + "/voe_20261215_102031_" + stem.substr(stem.rfind('_') + 1);
    ASSERT_EQ(symlink(victim.c_str(), (later + "_playout.wav").c_str()), 0);
    ASSERT_TRUE(rec.start());
    rec.onPlayout(first.data(), first.size(), 16000, 1);
    EXPECT_EQ(rec.stop(), later + "-1_playout.wav");
    EXPECT_EQ(readFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

    // Every recording is still there in full.
    for (const auto& p : {one, three}) {
        std::string error;
        auto r = WavReader::openFile(p, &error);
        ASSERT_NE(r, nullptr) << p << ": " << error;
        EXPECT_EQ(r->frameCount(), 1600u) << p;
    }
}

// The recording as independent tools read it: ffprobe sees 16-bit PCM, 16000 Hz, mono, and sox
// finds the tone's frequency.
TEST_F(PlayoutRecording, IndependentToolsReadTheRecording) {
    if (!toolPresent("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    PlayoutRecorder rec(&engine_);
    ASSERT_TRUE(rec.start());
    auto samples = tone(1000, 16000, 16000);
    // Fed as playout would, in 100 blocks of 10 ms. The length is a multiple of 160, so the last
    // block ends exactly at the end of the samples, and the total of 16000 is the one second
    // ffprobe must report.
    for (size_t i = 0; i < samples.size(); i += 160) rec.onPlayout(samples.data() + i, 160, 16000, 1);
    std::string path = rec.stop();
    ASSERT_FALSE(path.empty());
    int status = 0;
    std::string probe = runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration "
                                   "-of default=noprint_wrappers=1 '" + path + "'",
                                   &status);
    ASSERT_EQ(status, 0) << probe;
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration=1.000000"), std::string::npos) << probe;

    if (!toolPresent("sox")) GTEST_SKIP() << "sox not installed";
    // sox prints its statistics on the error stream, hence the redirection.
    std::string stat = runCommand("sox '" + path + "' -n stat 2>&1", &status);
    ASSERT_EQ(status, 0) << stat;
    std::smatch m;
    // Must stop the test on failure, because the lines below read the captured number.
    ASSERT_TRUE(std::regex_search(stat, m, std::regex("Rough\\s+frequency:\\s+(\\d+)"))) << stat;
    RecordProperty("soxRoughFrequency", m[1].str());
    // sox only estimates the frequency, so 2 percent either way is allowed: 980 to 1020.
    EXPECT_NEAR(std::stoi(m[1]), 1000, 20) << stat;
}

TEST(PlayingFile, PlaysTheFileOnceMixedIntoThePlayout) {
    // There is no fixture here, so the test clears the global settings itself, first and last.
    resetMediaConfigForTests();
    EXPECT_EQ(PlayingFile::fromSetting(48000), nullptr);  // not set
    TempDir dir;
    // 0.1 s of a constant 1000 at 16 kHz, stereo with the channels at 1500 and 500.
    std::string path = dir.file("play.wav");
    {
        std::string made;
        int fd = createNumberedFile(dir.file("play"), ".wav", &made, nullptr);
        // The first free name carries no number, so in an empty folder it is exactly base plus
        // extension. The playback below relies on this path.
        ASSERT_EQ(made, path);
        auto w = WavWriter::adopt(fd, 16000, 2, nullptr);
        ASSERT_NE(w, nullptr);
        std::vector<int16_t> frames;
        for (int i = 0; i < 1600; ++i) frames.insert(frames.end(), {1500, 500});
        // The writer counts samples, here 3200 for 1600 stereo frames, whereas the reader's read
        // counts frames.
        ASSERT_TRUE(w->write(frames.data(), frames.size()));
        ASSERT_TRUE(w->close());
    }
    xmedia_set_str_config("Playing-File", path.c_str());
    auto file = PlayingFile::fromSetting(48000);
    ASSERT_NE(file, nullptr);
    // 10 ms blocks at 48 kHz: 0.1 s of the file fills about ten of them, then nothing more.
    size_t total = 0;
    std::vector<int16_t> block(480);
    // Twenty blocks are 0.2 s, twice the length of the file, so about half the calls come after
    // its end and must leave the block untouched.
    for (int i = 0; i < 20; ++i) {
        // Near the top of the range on purpose: 32000 plus the file's 1000 is 33000, which must be
        // held at 32767 and not wrap to a negative sample.
        std::fill(block.begin(), block.end(), 32000);
        size_t n = file->mixInto(block.data(), block.size());
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(block[k], 32767) << "mixed with saturation";
        for (size_t k = n; k < block.size(); ++k) ASSERT_EQ(block[k], 32000) << "nothing after the end";
        total += n;
    }
    EXPECT_TRUE(file->finished());
    // 1600 frames at 16 kHz become 4800 at 48 kHz. The allowance of 3 is one input frame, for how
    // the resampling treats the ends.
    EXPECT_NEAR(static_cast<double>(total), 4800.0, 3.0);
    std::vector<int16_t> silent(480, 0);
    // At 8 kHz the file lasts 800 samples, so one block of 480 is filled completely. Mixed into
    // silence, the result is the file's own value.
    file = PlayingFile::open(path, 8000, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->mixInto(silent.data(), silent.size()), 480u);
    EXPECT_EQ(silent[100], 1000);  // the channels' mean

    // A file that cannot be played gives no playback and a log line, nothing else.
    writeFile(dir.file("bad.wav"), {'R', 'I', 'F', 'F'});
    xmedia_set_str_config("Playing-File", dir.file("bad.wav").c_str());
    EXPECT_EQ(PlayingFile::fromSetting(48000), nullptr);
    resetMediaConfigForTests();
}

TEST(WavWriter, RefusesFormatsItDoesNotWriteAndTakesWholeFramesOnly) {
    TempDir dir;
    std::string error;
    // Two pairs have a bad channel count with a good rate and two a bad rate with a good channel
    // count, so each limit is tested by itself.
    for (auto [rate, channels] : {std::pair{16000, 0}, {16000, 3}, {100, 1}, {192000, 1}}) {
        int fd = createNumberedFile(dir.file("x"), ".wav", nullptr, &error);
        ASSERT_GE(fd, 0) << error;
        EXPECT_EQ(WavWriter::adopt(fd, rate, channels, &error), nullptr) << rate << "/" << channels;
        // adopt owns the descriptor even when it refuses, so the caller must not close it. fcntl
        // gives -1 for a number that is not open.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    }
    std::string path;
    int fd = createNumberedFile(dir.file("y"), ".wav", &path, &error);
    auto w = WavWriter::adopt(fd, 16000, 2, &error);
    ASSERT_NE(w, nullptr) << error;
    const int16_t s[5] = {1, 2, 3, 4, 5};
    w->write(s, 5);  // the half frame is dropped
    // Five samples in stereo are two frames and a half; the four samples kept take 8 bytes.
    // Reading the file back must give the same two frames.
    EXPECT_EQ(w->dataBytes(), 8u);
    ASSERT_TRUE(w->close());
    auto r = WavReader::openFile(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(r->frameCount(), 2u);

    // A folder that cannot be written: a clear reason, no descriptor.
    EXPECT_EQ(createNumberedFile(dir.file("none/z"), ".wav", nullptr, &error), -1);
    EXPECT_NE(error.find("cannot create"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::engine
