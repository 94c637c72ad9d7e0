// Group shared files against the local server: upload, list, download and delete, and the
// completion object on its thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tests/group/group_test_env.h"

namespace quorvel {
namespace {

using test::GroupEnv;
using Thread = QVTaskQueue::QVTaskQueueThread;

// A completion object whose calls are recorded, on a thread of its own.
struct Completion {
    // The callback below is built from this handle, and its lambdas use the mutex and the
    // counters. Default initialisers run in declaration order, so these members must stay above
    // the callback.
    QVCallbackObserverHandle handle;
    std::shared_ptr<Thread> thread = std::make_shared<Thread>("GroupFileCb");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> progress;
    int successes = 0;
    std::vector<std::shared_ptr<QVError>> failures;
    // The lambdas capture this, so the object has to stay where it was built for as long as the
    // manager or the thread may still call it. The mutex member already rules out copying and
    // moving.
    std::shared_ptr<QVCallback> callback = std::make_shared<QVCallback>(
        handle,
        [this] {
            std::lock_guard<std::mutex> g(mutex);
            ++successes;
            return true;
        },
        [this](std::shared_ptr<QVError> e) {
            std::lock_guard<std::mutex> g(mutex);
            failures.push_back(e);
            return true;
        },
        [this](int p) {
            std::lock_guard<std::mutex> g(mutex);
            progress.push_back(p);
        });

    // Waits until every task posted so far has run.
    void drain() {
        // The marker task is posted behind the callbacks already queued, so once it sets done they
        // have finished. The flag is written and tested under the same mutex, so the wakeup cannot
        // be missed. After 30 seconds the assertion fails, but it returns from drain only, and the
        // calling test goes on.
        bool done = false;
        thread->executeTask([&] {
            std::lock_guard<std::mutex> g(mutex);
            done = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> g(mutex);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(30), [&] { return done; }));
    }
    // Draining comes first so that a callback still queued from the previous step cannot be
    // counted in the next one. It must also happen before the lock is taken, because drain locks
    // the same non-recursive mutex.
    void reset() {
        drain();
        std::lock_guard<std::mutex> g(mutex);
        progress.clear();
        successes = 0;
        failures.clear();
    }
};

// Produces a repeatable pattern: byte 0 is 7, byte 1 is 138, byte 2 is 269 % 256 = 13. As 131 is
// odd, each run of 256 bytes holds every byte value once, including NUL, CR and LF, so a transfer
// that treats the content as text would alter it.
std::string binaryContent(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
    return s;
}

TEST(MucSharedFiles, ProgressIsWholePercentsOfAKnownTotal) {
    // Each case is total, done, expected percent. Fractions are cut off, not rounded: 9 of 1000 is
    // 0.9 % and gives 0, while 12 gives 1. A total of zero or less gives -1 for unknown, and
    // results are held within 0 to 100, so 250 of 100 gives 100 and -3 gives 0.
    const std::vector<std::tuple<double, double, int>> cases = {
        {1000, 4, 0}, {1000, 9, 0}, {1000, 12, 1}, {1000, 1000, 100}, {0, 10, -1}, {-1, 5, -1}, {100, 250, 100}, {100, -3, 0},
    };
    for (const auto& [total, done, percent] : cases) {
        EXPECT_EQ(QVMucManager::progressPercent(total, done), percent) << total << " " << done;
    }
}

TEST(MucSharedFiles, UploadListDownloadDelete) {
    GroupEnv env;
    auto group = env.newGroup({"bob"});
    auto* s = group->mucPrivate();
    Completion done;
    const std::string content = binaryContent(300 * 1024);
    const std::string local = env.dir.file("report.bin");
    ASSERT_TRUE(test::writeFile(local, content));

    std::shared_ptr<QVMucSharedFile> uploaded;
    QVError e;
    env.groups->mucUploadSharedFile(s, local, done.callback, done.thread, uploaded, e);
    ASSERT_EQ(e.mErrorCode, 0) << e.mDescription;
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->fileName(), "report.bin");
    EXPECT_EQ(uploaded->fileOwner(), "alice");
    EXPECT_EQ(uploaded->fileSize(), content.size());
    // Vectors of shared_ptr compare by pointer, so the group must hold the very object handed back
    // to the caller, not an equal copy.
    EXPECT_EQ(group->groupSharedFiles(), (std::vector<std::shared_ptr<QVMucSharedFile>>{uploaded}));
    auto requests = env.requests();
    // One entry means that creating the group does not show up in this list, so index 0 is the
    // upload.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].rawPath, "/org/app/chatgroups/" + group->groupId() + "/share_files");
    EXPECT_TRUE(requests[0].multipart);
    EXPECT_EQ(requests[0].restrictAccess, "true");
    // The file name travels in a header of its own, while the multipart part carries no name. The
    // part's content type is fixed here too: it does not follow the .bin extension.
    EXPECT_EQ(requests[0].fileNameHeader, "report.bin");
    EXPECT_EQ(requests[0].partFileName, "");
    EXPECT_EQ(requests[0].partContentType, "image/png");
    EXPECT_EQ(env.service().sharedFileContent(test::kApp, group->groupId(), uploaded->fileId()), content);
    // Callbacks run on the completion's thread and may lag behind the return of the upload call,
    // so the queue has to be emptied before the records are read.
    done.drain();
    {
        std::lock_guard<std::mutex> g(done.mutex);
        EXPECT_EQ(done.successes, 0);  // an upload reports success through its result
        EXPECT_TRUE(done.failures.empty());
        ASSERT_FALSE(done.progress.empty());
        EXPECT_EQ(done.progress.back(), 100);
        // Progress may skip values, since the steps depend on how the data is split up, but a
        // percentage must not be reported twice in a row.
        for (size_t i = 0; i < done.progress.size(); ++i) {
            EXPECT_GE(done.progress[i], 0);
            EXPECT_LE(done.progress[i], 100);
            if (i > 0) {
                EXPECT_NE(done.progress[i], done.progress[i - 1]);
            }
        }
    }

    // Two more files; paging: page 1 replaces, page 2 adds.
    std::shared_ptr<QVMucSharedFile> second, third;
    // The completion object and its thread are optional: passing null for both still uploads.
    // Sending the same local file again creates a separate shared file, which is why the listing
    // below finds three.
    env.groups->mucUploadSharedFile(s, local, nullptr, nullptr, second, e);
    env.groups->mucUploadSharedFile(s, local, nullptr, nullptr, third, e);
    ASSERT_EQ(e.mErrorCode, 0);
    // Empties the group's own list, so the sizes checked next can only come from the fetched
    // pages.
    s->setSharedFiles({});
    std::vector<std::shared_ptr<QVMucSharedFile>> listed;
    env.groups->fetchMucSharedFiles(s, 1, 2, listed, e);
    ASSERT_EQ(e.mErrorCode, 0);
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(group->groupSharedFiles().size(), 2u);
    // With three files and a page size of 2, page 2 holds one file. Both the output vector and the
    // group's list grow from 2 to 3, so the caller passes the same vector on for each page.
    env.groups->fetchMucSharedFiles(s, 2, 2, listed, e);
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(group->groupSharedFiles().size(), 3u);
    EXPECT_EQ(env.requests().back().rawQuery, "version=v3&pagenum=2&pagesize=2");

    // Download: through "tmp_" beside the target, byte for byte.
    done.reset();
    // The "down" folder is not created by this test, so the download has to create it before
    // writing.
    const std::string target = env.dir.path() + "/down/copy.bin";
    env.groups->mucDownloadSharedFiles(s, uploaded->fileId(), target, done.callback, done.thread, e);
    ASSERT_EQ(e.mErrorCode, 0) << e.mDescription;
    // The exit status of cmp is 0 only when both files exist and match in every byte.
    EXPECT_EQ(test::runCommand("cmp '" + local + "' '" + target + "'"), 0);
    EXPECT_FALSE(std::filesystem::exists(env.dir.path() + "/down/tmp_copy.bin"));
    done.drain();
    {
        std::lock_guard<std::mutex> g(done.mutex);
        // Unlike an upload, a finished download does call the success callback, exactly once.
        EXPECT_EQ(done.successes, 1);
        EXPECT_TRUE(done.failures.empty());
    }

    // Delete: gone from the group and the server; a second delete finds nothing.
    env.groups->mucDeleteSharedFile(s, uploaded->fileId(), e);
    EXPECT_EQ(e.mErrorCode, 0);
    EXPECT_EQ(group->groupSharedFiles().size(), 2u);
    EXPECT_EQ(env.service().sharedFileContent(test::kApp, group->groupId(), uploaded->fileId()), "");
    env.groups->mucDeleteSharedFile(s, uploaded->fileId(), e);
    // An id the server no longer knows gives the same code as a download of an unknown file in the
    // next test.
    EXPECT_EQ(e.mErrorCode, QVError::GROUP_INVALID_ID);
    EXPECT_EQ(env.requests().back().method, "DELETE");
}

TEST(MucSharedFiles, FailuresReachTheCompletionObject) {
    GroupEnv env;
    auto group = env.newGroup({});
    auto* s = group->mucPrivate();
    Completion done;
    std::shared_ptr<QVMucSharedFile> file;
    QVError e;

    // Missing and empty files: 401, nothing sent, the completion object not called.
    const std::string empty = env.dir.file("empty.bin");
    ASSERT_TRUE(test::writeFile(empty, ""));
    for (const std::string& path : {env.dir.file("missing.bin"), empty}) {
        env.groups->mucUploadSharedFile(s, path, done.callback, done.thread, file, e);
        EXPECT_EQ(e.mErrorCode, QVError::FILE_INVALID);
    }
    // An empty path passes the check and the HTTP client refuses it; so does a name with a CR.
    const std::string crName = env.dir.file("bad\rname.bin");
    // The single byte gets this file past the check for empty files, so the refusal comes from its
    // name. A carriage return is legal in a POSIX file name but cannot be part of an HTTP header
    // value, where the upload puts the name.
    ASSERT_TRUE(test::writeFile(crName, "x"));
    env.groups->mucUploadSharedFile(s, "", done.callback, done.thread, file, e);
    EXPECT_EQ(e.mErrorCode, QVError::SERVER_UNKNOWN_ERROR);
    env.groups->mucUploadSharedFile(s, crName, done.callback, done.thread, file, e);
    EXPECT_EQ(e.mErrorCode, QVError::SERVER_UNKNOWN_ERROR);
    EXPECT_TRUE(env.requests().empty());
    done.drain();
    {
        std::lock_guard<std::mutex> g(done.mutex);
        // A missing or empty file reaches the completion as well.
        ASSERT_EQ(done.failures.size(), 4u);
        // Failures arrive in call order. Entries 0 and 1 come from the missing and the empty file
        // and carry the caller's own code. Entries 2 and 3 come from the empty path and the CR
        // name: there the caller sees SERVER_UNKNOWN_ERROR while the completion gets
        // FILE_UPLOAD_FAILED.
        for (size_t i = 0; i < done.failures.size(); ++i) {
            EXPECT_EQ(done.failures[i]->mErrorCode, i < 2 ? QVError::FILE_INVALID : QVError::FILE_UPLOAD_FAILED);
        }
    }

    // The server refuses the upload: the mapped code, and 402 to the completion object.
    done.reset();
    const std::string local = env.dir.file("a.bin");
    ASSERT_TRUE(test::writeFile(local, "abc"));
    // The queued fault answers the upload that follows. The caller gets the code mapped from
    // status 413, and the completion gets the general upload code with the server's description as
    // its text.
    env.service().queueFault(localserver::GroupFault::error(413, "too_large", "file too big"));
    env.groups->mucUploadSharedFile(s, local, done.callback, done.thread, file, e);
    EXPECT_EQ(e.mErrorCode, QVError::FILE_TOO_LARGE);
    done.drain();
    {
        std::lock_guard<std::mutex> g(done.mutex);
        ASSERT_EQ(done.failures.size(), 1u);
        EXPECT_EQ(done.failures[0]->mErrorCode, QVError::FILE_UPLOAD_FAILED);
        EXPECT_EQ(done.failures[0]->mDescription, "file too big");
    }

    // A download of an unknown file: 600 for the caller, 403 to the completion object.
    done.reset();
    env.groups->mucDownloadSharedFiles(s, "nope", env.dir.file("x.bin"), done.callback, done.thread, e);
    EXPECT_EQ(e.mErrorCode, QVError::GROUP_INVALID_ID);
    done.drain();
    {
        std::lock_guard<std::mutex> g(done.mutex);
        ASSERT_EQ(done.failures.size(), 1u);
        EXPECT_EQ(done.failures[0]->mErrorCode, QVError::FILE_DOWNLOAD_FAILED);
        EXPECT_EQ(done.successes, 0);
    }
}

// Covers the last step of a download, where the data has arrived but cannot be moved to its final
// name. That must count as a failed download for both the caller and the completion object, remove
// the temporary file and leave the existing target alone.
TEST(MucSharedFiles, AFailedFinalMoveIsAFailureAndLeavesNoTemporaryFile) {
    GroupEnv env;
    auto group = env.newGroup({});
    auto* s = group->mucPrivate();
    const std::string local = env.dir.file("a.bin");
    ASSERT_TRUE(test::writeFile(local, "payload"));
    std::shared_ptr<QVMucSharedFile> file;
    QVError e;
    env.groups->mucUploadSharedFile(s, local, nullptr, nullptr, file, e);
    ASSERT_EQ(e.mErrorCode, 0);

    // The save path is a folder that is not empty: the rename cannot replace it.
    const std::string target = env.dir.path() + "/busy";
    std::filesystem::create_directories(target + "/inside");
    Completion done;
    env.groups->mucDownloadSharedFiles(s, file->fileId(), target, done.callback, done.thread, e);
    EXPECT_EQ(e.mErrorCode, QVError::FILE_DOWNLOAD_FAILED);
    // The temporary name is "tmp_" plus the last part of the save path, in the same folder, so a
    // target of "busy" uses "tmp_busy" beside it.
    EXPECT_FALSE(std::filesystem::exists(env.dir.path() + "/tmp_busy"));
    EXPECT_TRUE(std::filesystem::is_directory(target + "/inside"));
    done.drain();
    // Declared after the completion object, so the lock is released before its mutex is destroyed
    // at the end of the test.
    std::lock_guard<std::mutex> g(done.mutex);
    EXPECT_EQ(done.successes, 0);
    ASSERT_EQ(done.failures.size(), 1u);
    EXPECT_EQ(done.failures[0]->mErrorCode, QVError::FILE_DOWNLOAD_FAILED);
}

TEST(MucSharedFiles, ASavePathWithoutAFolderDownloadsIntoTheCurrentFolder) {
    GroupEnv env;
    auto group = env.newGroup({});
    const std::string local = env.dir.file("a.bin");
    ASSERT_TRUE(test::writeFile(local, "here"));
    std::shared_ptr<QVMucSharedFile> file;
    QVError e;
    env.groups->mucUploadSharedFile(group->mucPrivate(), local, nullptr, nullptr, file, e);
    ASSERT_EQ(e.mErrorCode, 0);
    // The current folder belongs to the whole process. It is put back straight after the download
    // and before any check, so later tests and the cleanup of the temporary folder are not
    // affected.
    const auto previous = std::filesystem::current_path();
    const std::string folder = env.dir.path() + "/cwd";
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    env.groups->mucDownloadSharedFiles(group->mucPrivate(), file->fileId(), "plain.bin", nullptr, nullptr, e);
    std::filesystem::current_path(previous);
    EXPECT_EQ(e.mErrorCode, 0);
    EXPECT_EQ(test::readFile(folder + "/plain.bin"), "here");
    // A bare file name has an empty folder part. Joining that with a slash would place the
    // temporary file in the root folder, which is the path looked at here.
    EXPECT_FALSE(std::filesystem::exists("/tmp_plain.bin"));
}

TEST(MucSharedFiles, ListedFilesNeedIdNameOwnerAndTime) {
    test::TestCreator creator;
    // Only the response parsers run in this test, so the manager is built with a null first
    // argument and no server is involved.
    QVMucManager groups(nullptr, false, &creator);
    QVGroup g("g");
    std::vector<std::shared_ptr<QVMucSharedFile>> files;
    EXPECT_EQ(groups.processFetchSharedFilesResponse(g.mucPrivate(), R"({"data":[
        {"file_id":"a","file_name":"n","file_owner":"o","created":5,"file_size":1},
        {"file_id":"b","file_name":"n","created":6},
        {"file_id":"c","file_name":"n","file_owner":"o","created":0},
        {"file_id":"d","file_name":"n","file_owner":"o","created":9,"file_size":-1},
        "e"]})", files, true), 0);
    // Entry a is complete. Entry b lacks an owner, c has a creation time of 0 and "e" is not an
    // object, so these are skipped without failing the whole response. Entry d stays, its negative
    // size stored as 0, and it stands ahead of a although it was listed later.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(g.groupSharedFiles()[0]->fileId(), "d");
    EXPECT_EQ(g.groupSharedFiles()[0]->fileSize(), 0u);
    // A "data" value that is an object instead of an array makes the whole response invalid,
    // unlike a single bad entry.
    EXPECT_EQ(groups.processFetchSharedFilesResponse(g.mucPrivate(), R"({"data":{}})", files, true), 303);
    std::shared_ptr<QVMucSharedFile> uploaded;
    // An upload response describes one file, so a missing owner and time cannot be skipped over:
    // the call returns 303 and the output pointer stays null.
    EXPECT_EQ(groups.processMucSharedFileUploadResponse(g.mucPrivate(), R"({"data":{"file_id":"u","file_name":"n"}})",
                                                        uploaded),
              303);
    EXPECT_EQ(uploaded, nullptr);
}

}  // namespace
}  // namespace quorvel
