// The RTC layer as an application gets it: without a factory set by a test it runs the real
// engine, and its media folder is the library's work folder, named at the initialisation and
// made (0700) only when a connection first uses media; nothing goes to ~/Documents.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "engine/base/xmediaconfig.h"
#include "engine/pc/enginepeerconnection.h"
#include "media/rtc/QVRtcConnection.h"

namespace quorvel::media {
namespace {

// Sets environment variables for one test and puts the old values back.
class WorkFolderEnv {
public:
    // The old value is copied into a string before anything is changed, because the pointer from
    // getenv may stop being valid once setenv or unsetenv runs. An unset optional removes the
    // variable, while an empty string sets it to nothing. The table below needs both cases.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores from the last saved entry to the first, so if one name was set twice its oldest
    // value is written last and stands.
    ~WorkFolderEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// mkdtemp fills in the X characters in place, so the template has to be a writable array and not a
// string literal. A failure gives an empty string, which the caller must check before it builds
// paths from it.
std::string workFolderTempDir() {
    char dir[] = "/tmp/rtcworkfolder-XXXXXX";
    return mkdtemp(dir) ? std::string(dir) : std::string();
}

// lstat looks at the entry itself, so even a dangling symbolic link counts as existing. The mask
// keeps the permission, setuid, setgid and sticky bits and drops the file type, which allows an
// exact comparison with 0700. When the path is absent, mode is left as it was.
bool workFolderExists(const std::string& path, mode_t* mode = nullptr) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (mode) *mode = st.st_mode & 07777;
    return true;
}

// Turns the connection's callbacks into something a test can block on. What has happened is kept
// in fields under the mutex, so a callback that fires before the wait begins is not lost.
class WorkFolderDelegate : public QVRtcConnectionDelegate {
public:
    bool responds(Op op) const override { return op == Op::Close; }
    void rtcConnectionDidGetLocalSdp(const std::shared_ptr<QVRtcConnection>&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sdps_;
        changed_.notify_all();
    }
    void rtcConnectionDidGetLocalCandidate(const std::shared_ptr<QVRtcConnection>&, const std::string&) override {}
    void rtcConnectionDidClose(const std::shared_ptr<QVRtcConnection>&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    bool waitForSdp() { return waitFor([&] { return sdps_ > 0; }); }
    bool waitForClose() { return waitFor([&] { return closed_; }); }

private:
    // The predicate runs with the mutex held and is tested before the first sleep. The result is
    // the predicate's value, so false means that 60 seconds passed without the event.
    template <typename Done>
    bool waitFor(Done done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), done);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int sdps_ = 0;
    bool closed_ = false;
};

TEST(RtcWorkFolder, DefaultFolderFollowsTheDataHomeAsTheClientsWorkFolder) {
    QVRtcConnection::setWorkingDirForInit("");  // no folder set for the initialisation
    struct Row {
        std::optional<std::string> dataHome;
        std::optional<std::string> home;
        std::string expected;
    } rows[] = {
        {"/data/u", "/home/u", "/data/u/LumatrineSDK"},
        {std::nullopt, "/home/u", "/home/u/.local/share/LumatrineSDK"},
        {"", "/home/u", "/home/u/.local/share/LumatrineSDK"},
        // A relative data home is ignored, as the client does.
        {"relative/data", "/home/u", "/home/u/.local/share/LumatrineSDK"},
        {std::nullopt, std::nullopt, "./.local/share/LumatrineSDK"},
    };
    for (const auto& row : rows) {
        // Made anew in each round, so the destructor puts both variables back before the next row
        // sets its own.
        WorkFolderEnv env;
        env.set("XDG_DATA_HOME", row.dataHome);
        env.set("HOME", row.home);
        EXPECT_EQ(QVRtcConnection::getWorkingDir(), row.expected)
            << "XDG_DATA_HOME=" << row.dataHome.value_or("(unset)") << " HOME=" << row.home.value_or("(unset)");
    }
    // A folder set for the initialisation wins.
    QVRtcConnection::setWorkingDirForInit("/elsewhere/media");
    // The folder comes back exactly as it was set, with no LumatrineSDK added as in the rows
    // above.
    EXPECT_EQ(QVRtcConnection::getWorkingDir(), "/elsewhere/media");
    // The setting outlives the test, so it is cleared for whatever runs next in this process.
    QVRtcConnection::setWorkingDirForInit("");
}

// (The initialisation runs once a process: ctest runs this test in its own.)
TEST(RtcWorkFolder, RealEngineByDefaultAndTheFolderIsMadeWhenMediaIsFirstUsed) {
    // Either sign of an earlier initialisation makes the test meaningless: the folder would
    // already be named from another environment.
    const char* docDir = xmedia_get_doc_dir();
    if (QVRtcConnection::factory() || (docDir && *docDir)) {
        GTEST_SKIP() << "the RTC layer was initialised earlier in this process";
    }
    const std::string root = workFolderTempDir();
    ASSERT_FALSE(root.empty());
    WorkFolderEnv env;
    // HOME and the data home get separate directories below the root, so a folder made in the
    // wrong one can be told apart. Neither directory exists yet.
    env.set("HOME", root + "/home");
    env.set("XDG_DATA_HOME", root + "/data");
    QVRtcConnection::setWorkingDirForInit("");
    const std::string folder = root + "/data/LumatrineSDK";

    // The environment has to be in place by now, as the folder's name is settled in this call.
    QVRtcConnection::initGlobal();
    ASSERT_TRUE(QVRtcConnection::factory());
    EXPECT_TRUE(std::dynamic_pointer_cast<engine::EnginePeerConnectionFactory>(QVRtcConnection::factory()))
        << "the RTC layer's default engine is not the real one";
    ASSERT_TRUE(xmedia_get_doc_dir());
    EXPECT_EQ(std::string(xmedia_get_doc_dir()), folder);
    // Initialised, but no media used yet: nothing made, anywhere.
    EXPECT_FALSE(workFolderExists(root + "/data"));
    EXPECT_FALSE(workFolderExists(root + "/home"));

    auto delegate = std::make_shared<WorkFolderDelegate>();
    auto connection = QVRtcConnection::initWithDelegate(delegate, "workfolder");
    // With no ICE servers and video off both ways, the offer needs neither a server nor a camera,
    // yet it still counts as using media.
    connection->setConfigureJson(std::string(R"({"iceServers":[],"capVideo":false,"recvVideo":false})"));
    connection->createOffer();
    // The offer is made asynchronously; looking for the folder before the SDP arrives would race
    // with its creation.
    ASSERT_TRUE(delegate->waitForSdp());
    ASSERT_TRUE(connection->peerConnection());
    mode_t mode = 0;
    ASSERT_TRUE(workFolderExists(folder, &mode));
    EXPECT_EQ(mode, 0700u);
    EXPECT_FALSE(workFolderExists(root + "/home"));

    // The close is awaited before the tree is removed, so that the connection has reported its end
    // by then.
    connection->hangup();
    EXPECT_TRUE(delegate->waitForClose());
    std::string cleanup = "rm -rf '" + root + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
}  // namespace quorvel::media
