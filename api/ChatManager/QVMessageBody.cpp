/*
 * Gives each kind of message body an application-side view that holds one core body and reads or
 * writes it on demand. A view is made either from application data, which creates the core body,
 * or from an existing core body, which is first checked for its kind; on a mismatch the view has
 * no core body, its getters give empty values and its setters leave the core alone. Raw data is
 * put into buffer files first, so the core body carries a path and not the bytes. Local paths pass
 * through a small cache that also corrects the stored path, and `bodyWithCoreBody` picks the view
 * for a core body by its type number.
 */
#include "api/ChatManager/QVMessageBody.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "api/ChatManager/QVMessageBodyPrivate.h"
#include "api/ChatManager/QVVideoThumbnail.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

namespace {

using CoreBody = quorvel::QVMessageBody;
using CoreFile = quorvel::QVFileMessageBody;

// Writes the bytes to a new file beside `path` and renames it onto `path`, so that a reader
// never sees a half-written file. False (and a log line) when any step fails.
bool writeAtomically(const std::string& path, const std::vector<uint8_t>& data) {
    // The temporary file sits in the target's own folder, because a rename replaces a file in one
    // step only within one file system. `mkostemp` writes the chosen name over the six X
    // characters, so `temp` afterwards holds the real name for the rename or the removal.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        quorvel::QVLog::getInstance()->getErrorLogStream() << "QVMessageBody: no temporary file for " << path;
        return false;
    }
    size_t written = 0;
    bool ok = true;
    // One `write` may take fewer bytes than offered: of 10 bytes it may take 4, and the next round
    // then offers the remaining 6 from offset 4. A call interrupted by a signal is repeated; a
    // result of 0 counts as failure, so the loop cannot spin without progress. Empty data skips
    // the loop and yields an empty file.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // `close` stands on the left so that it runs even after a failed write and the descriptor is
    // not leaked. Its own result counts too, since some file systems report a write error only at
    // this point.
    ok = ::close(fd) == 0 && ok;
    // The rename happens only after a complete write and a good close; otherwise the target keeps
    // its former content and the temporary file is removed.
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    quorvel::QVLog::getInstance()->getErrorLogStream() << "QVMessageBody: could not write " << data.size()
                                                       << " bytes to " << path;
    return false;
}

// A new buffer file holding the data: the reserved name of the buffer folder, moved to the same
// name with `extension` when one is given and that name is free. Empty when no name could be
// reserved.
std::string writeBufferFile(const std::vector<uint8_t>& data, bool thumbnail, const std::string& extension) {
    std::string path = QVStringUtil::cacheFilePath(thumbnail);
    if (path.empty()) return path;
    // A failed write keeps its path: the body then points at a file that holds nothing useful.
    writeAtomically(path, data);
    if (!extension.empty()) {
        // The reserved name stays ours until the link is made, so no other body gets this name.
        const std::string named = path + extension;
        // `link` fails when the new name already exists, where `rename` would replace the other
        // file. For a moment both names lead to the same data; then the plain one goes. With path
        // `b1` and extension `.pdf`, the file ends as `b1.pdf`, or stays `b1` when the link cannot
        // be made.
        if (::link(path.c_str(), named.c_str()) == 0) {
            ::unlink(path.c_str());
            path = named;
        } else {
            quorvel::QVLog::getInstance()->getWarningLogStream()
                << "QVMessageBody: buffer file kept without extension: " << path;
        }
    }
    return path;
}

// A reserved buffer name that nothing was written to: the name is given up again so that no
// empty file stays behind.
std::string unusedBufferPath(bool thumbnail) {
    // `cacheFilePath` leaves a file behind to hold the name, so it is removed here while the path
    // itself is still returned. An empty path means that no name could be reserved.
    const std::string path = QVStringUtil::cacheFilePath(thumbnail);
    if (!path.empty()) ::unlink(path.c_str());
    return path;
}

// An unchecked cast, which is why a view's core body must come from its own factory or have passed
// `ofKind`. A null body stays null, and the accessors rely on that for their guards.
template <class Core>
Core* as(const std::shared_ptr<CoreBody>& body) {
    return static_cast<Core*>(body.get());
}

// The core body when it is of the kind asked for (by type number, then by class).
template <class Core>
std::shared_ptr<CoreBody> ofKind(const std::shared_ptr<CoreBody>& body, CoreBody::QVMessageBodyType type) {
    // Both tests are needed: the dynamic cast alone would also accept a class derived from the one
    // asked for, and the type number alone would not prove that the later static cast is valid. A
    // null result leaves the view without a core body.
    if (!body || body->type() != type || !std::dynamic_pointer_cast<Core>(body)) return nullptr;
    return body;
}

QVSize toSize(double width, double height) { return QVSize{width, height}; }

}  // namespace

QVMessageBody::~QVMessageBody() = default;

// ---- text

std::shared_ptr<QVTextMessageBody> QVTextMessageBody::initWithText(const std::string& text) {
    std::shared_ptr<QVTextMessageBody> body(new QVTextMessageBody());
    body->_coreBody = std::make_shared<quorvel::QVTextMessageBody>(text);
    return body;
}

// Returns a view in every case, so callers get a non-null pointer even for a null core body or one
// of another kind; `text()` is then empty.
std::shared_ptr<QVTextMessageBody> QVTextMessageBody::initWithCoreBodyPtr(const std::shared_ptr<CoreBody>& core) {
    std::shared_ptr<QVTextMessageBody> body(new QVTextMessageBody());
    body->_coreBody = ofKind<quorvel::QVTextMessageBody>(core, CoreBody::TEXT);
    return body;
}

quorvel::QVTextMessageBody* QVTextMessageBody::core() const { return as<quorvel::QVTextMessageBody>(_coreBody); }

std::string QVTextMessageBody::text() const { return core() ? core()->text() : std::string(); }

// ---- location

std::shared_ptr<QVLocationMessageBody> QVLocationMessageBody::initWithLatitude(double latitude, double longitude,
                                                                               const std::string& address) {
    std::shared_ptr<QVLocationMessageBody> body(new QVLocationMessageBody());
    body->_coreBody = std::make_shared<quorvel::QVLocationMessageBody>(latitude, longitude, address);
    return body;
}

std::shared_ptr<QVLocationMessageBody> QVLocationMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<CoreBody>& core) {
    std::shared_ptr<QVLocationMessageBody> body(new QVLocationMessageBody());
    body->_coreBody = ofKind<quorvel::QVLocationMessageBody>(core, CoreBody::LOCATION);
    return body;
}

quorvel::QVLocationMessageBody* QVLocationMessageBody::core() const {
    return as<quorvel::QVLocationMessageBody>(_coreBody);
}

// 0 is returned for a missing core body as well as for a real latitude of 0; longitude behaves the
// same way.
double QVLocationMessageBody::latitude() const { return core() ? core()->latitude() : 0; }
void QVLocationMessageBody::setLatitude(double latitude) {
    if (core()) core()->setLatitude(latitude);
}
double QVLocationMessageBody::longitude() const { return core() ? core()->longitude() : 0; }
void QVLocationMessageBody::setLongitude(double longitude) {
    if (core()) core()->setLongitude(longitude);
}
std::string QVLocationMessageBody::address() const { return core() ? core()->address() : std::string(); }
void QVLocationMessageBody::setAddress(const std::string& address) {
    if (core()) core()->setAddress(address);
}

// ---- command

std::shared_ptr<QVCmdMessageBody> QVCmdMessageBody::initWithAction(const std::string& action) {
    std::shared_ptr<QVCmdMessageBody> body(new QVCmdMessageBody());
    body->_coreBody = std::make_shared<quorvel::QVCmdMessageBody>(action);
    return body;
}

// The view shares the given core body and does not copy it, so changes made through the setters
// show up in the message that owns it.
std::shared_ptr<QVCmdMessageBody> QVCmdMessageBody::initWithCoreBodyPtr(const std::shared_ptr<CoreBody>& core) {
    std::shared_ptr<QVCmdMessageBody> body(new QVCmdMessageBody());
    body->_coreBody = ofKind<quorvel::QVCmdMessageBody>(core, CoreBody::COMMAND);
    return body;
}

quorvel::QVCmdMessageBody* QVCmdMessageBody::core() const { return as<quorvel::QVCmdMessageBody>(_coreBody); }

std::string QVCmdMessageBody::action() const { return core() ? core()->action() : std::string(); }
void QVCmdMessageBody::setAction(const std::string& action) {
    if (core()) core()->setAction(action);
}

// Each pair becomes a dictionary of its own, which keeps the order of the pairs and any repeated
// key: the pairs (a, 1) and (a, 2) give [{a: 1}, {a: 2}], where a single dictionary could not hold
// both. An empty list is reported as none.
std::optional<QVValue::Array> QVCmdMessageBody::params() const {
    if (!core()) return std::nullopt;
    const auto pairs = core()->params();
    if (pairs.empty()) return std::nullopt;
    QVValue::Array list;
    list.reserve(pairs.size());
    for (const auto& [key, value] : pairs) {
        QVValue::Dictionary entry;
        entry.emplace(QVStringUtil::stdToNSString(key), QVValue(QVStringUtil::stdToNSString(value)));
        list.emplace_back(std::move(entry));
    }
    return list;
}

// Flattens the dictionaries into one list of pairs, so the grouping is not kept: [{a: "1", b:
// "2"}] reads back through `params` as [{a: "1"}, {b: "2"}]. Elements that are not dictionaries
// and values that are not texts are skipped, so {n: 5} adds nothing. None stores an empty list,
// which clears the earlier parameters.
void QVCmdMessageBody::setParams(const std::optional<QVValue::Array>& params) {
    if (!core()) return;
    quorvel::QVCmdMessageBody::Params pairs;
    if (params) {
        for (const auto& element : *params) {
            if (!element.isDictionary()) continue;
            for (const auto& [key, value] : element.dictionary()) {
                if (value.isText()) pairs.emplace_back(key, value.text());
            }
        }
    }
    core()->setParams(pairs);
}

bool QVCmdMessageBody::isDeliverOnlineOnly() const { return core() ? core()->isDeliverOnlineOnly() : false; }
void QVCmdMessageBody::setIsDeliverOnlineOnly(bool onlineOnly) {
    if (core()) core()->setIsDeliverOnlineOnly(onlineOnly);
}

// ---- file

std::shared_ptr<QVFileMessageBody> QVFileMessageBody::initWithLocalPath(const std::string& localPath,
                                                                        const std::string& displayName) {
    // The path goes to the core body alone; the view's cache stays empty until the first
    // `localPath()` call, which also passes the path through `resetLocalPath`.
    std::shared_ptr<QVFileMessageBody> body(new QVFileMessageBody());
    auto core = std::make_shared<CoreFile>(localPath, CoreBody::FILE);
    core->setDisplayName(displayName);
    body->_coreBody = core;
    return body;
}

// Empty data creates no file and leaves the local path empty, as does a buffer name that could not
// be reserved. The display name is set in each of these cases.
std::shared_ptr<QVFileMessageBody> QVFileMessageBody::initWithData(const std::vector<uint8_t>& data,
                                                                   const std::string& displayName) {
    // The extension follows the rule for received files, so that a sent and a received copy of
    // one file end alike; a name from a peer cannot reach outside the buffer folder this way.
    const std::string path =
        data.empty() ? std::string() : writeBufferFile(data, false, quorvel::QVPathUtil::safeExtension(displayName));
    return initWithLocalPath(path, displayName);
}

std::shared_ptr<QVFileMessageBody> QVFileMessageBody::initWithCoreBodyPtr(const std::shared_ptr<CoreBody>& core) {
    std::shared_ptr<QVFileMessageBody> body(new QVFileMessageBody());
    body->attach(ofKind<CoreFile>(core, CoreBody::FILE));
    return body;
}

// The shared last step for views over an existing file, image, video or voice body. It expects a
// body already filtered by `ofKind`, and null is allowed.
void QVFileMessageBody::attach(const std::shared_ptr<CoreBody>& body) {
    _coreBody = body;
    // Fills the cache, so that a re-rooted path reaches the core body now.
    if (_coreBody) localPath();
}

// Also used by the image, video and voice views, whose core bodies are handled as file bodies for
// the common properties such as path, secret key and length.
CoreFile* QVFileMessageBody::fileCore() const { return as<CoreFile>(_coreBody); }

// Returns the cached path, or on a miss reads the core's path, runs it through `resetLocalPath`
// and writes it back only when that changed it. An empty result is not treated as cached, so the
// core is asked again next time and a path it receives later is still found. Once the cache is
// filled it wins: a path changed directly on the core body is not seen through this view.
std::string QVFileMessageBody::cachedPath(std::string& cache, const std::function<std::string()>& read,
                                          const std::function<void(const std::string&)>& write) {
    if (!cache.empty()) return cache;
    const std::string stored = read();
    cache = QVStringUtil::resetLocalPath(stored);
    if (cache != stored) write(cache);
    return cache;
}

std::string QVFileMessageBody::displayName() const { return fileCore() ? fileCore()->displayName() : std::string(); }
void QVFileMessageBody::setDisplayName(const std::string& name) {
    if (fileCore()) fileCore()->setDisplayName(name);
}

std::string QVFileMessageBody::localPath() const {
    // The two lambdas hold a plain pointer to the core body. They run before `cachedPath` returns,
    // while `_coreBody` still keeps the object alive.
    auto* core = fileCore();
    if (!core) return std::string();
    return cachedPath(
        _localPath, [core] { return core->localPath(); }, [core](const std::string& path) { core->setLocalPath(path); });
}

void QVFileMessageBody::setLocalPath(const std::string& path) {
    // The shortcut for an unchanged path applies only with a filled cache; while the cache is
    // empty the core may hold some other path, so the write goes through. Setting an empty path
    // empties the cache too, and the next read then goes back to the core.
    if (!fileCore() || (!_localPath.empty() && path == _localPath)) return;
    fileCore()->setLocalPath(path);
    _localPath = path;
}

std::string QVFileMessageBody::remotePath() const { return fileCore() ? fileCore()->remotePath() : std::string(); }
void QVFileMessageBody::setRemotePath(const std::string& path) {
    if (fileCore()) fileCore()->setRemotePath(path);
}
std::string QVFileMessageBody::secretKey() const { return fileCore() ? fileCore()->secretKey() : std::string(); }
void QVFileMessageBody::setSecretKey(const std::string& key) {
    if (fileCore()) fileCore()->setSecretKey(key);
}
int64_t QVFileMessageBody::fileLength() const { return fileCore() ? fileCore()->fileLength() : 0; }
void QVFileMessageBody::setFileLength(int64_t length) {
    if (fileCore()) fileCore()->setFileLength(length);
}
int QVFileMessageBody::downloadStatus() const { return fileCore() ? static_cast<int>(fileCore()->downloadStatus()) : 0; }
// The number is cast to the core's enum unchecked, so it has to be one of the core's download
// status values. The thumbnail status setters further down have the same condition.
void QVFileMessageBody::setDownloadStatus(int status) {
    if (fileCore()) fileCore()->setDownloadStatus(static_cast<CoreFile::QVDownloadStatus>(status));
}

// ---- image

std::shared_ptr<QVImageMessageBody> QVImageMessageBody::initWithLocalPath(const std::string& localPath,
                                                                          const std::string& displayName) {
    std::shared_ptr<QVImageMessageBody> body(new QVImageMessageBody());
    auto core = std::make_shared<quorvel::QVImageMessageBody>();
    core->setLocalPath(localPath);
    // An empty name is not passed on, so the core body keeps the display name it already has. The
    // file, video and voice factories hand over an empty name as it is.
    if (!displayName.empty()) core->setDisplayName(displayName);
    body->_coreBody = core;
    return body;
}

// Writes picture and thumbnail into separate buffer files, both without an extension, since no
// display name is given to take one from. With no thumbnail data the body still receives a
// reserved thumbnail path, but no file exists there, so a path alone does not prove that a
// thumbnail is present.
std::shared_ptr<QVImageMessageBody> QVImageMessageBody::initWithData(const std::vector<uint8_t>& data,
                                                                     const std::vector<uint8_t>& thumbnailData) {
    const std::string path = data.empty() ? std::string() : writeBufferFile(data, false, std::string());
    auto body = initWithLocalPath(path, std::string());
    const std::string thumbnail =
        thumbnailData.empty() ? unusedBufferPath(true) : writeBufferFile(thumbnailData, true, std::string());
    body->setThumbnailLocalPath(thumbnail);
    return body;
}

std::shared_ptr<QVImageMessageBody> QVImageMessageBody::initWithData(const std::vector<uint8_t>& data) {
    return initWithData(data, {});
}

std::shared_ptr<QVImageMessageBody> QVImageMessageBody::initWithCoreBodyPtr(const std::shared_ptr<CoreBody>& core) {
    std::shared_ptr<QVImageMessageBody> body(new QVImageMessageBody());
    body->attach(ofKind<quorvel::QVImageMessageBody>(core, CoreBody::IMAGE));
    // Called for its side effect: it fills the thumbnail cache and writes a corrected path back to
    // the core body, as `attach` has just done for the main path. The guard leaves out views whose
    // core body was refused.
    if (body->_coreBody) body->thumbnailLocalPath();
    return body;
}

quorvel::QVImageMessageBody* QVImageMessageBody::core() const { return as<quorvel::QVImageMessageBody>(_coreBody); }

QVSize QVImageMessageBody::size() const {
    if (!core()) return {};
    const auto size = core()->size();
    return toSize(size.width, size.height);
}
void QVImageMessageBody::setSize(QVSize size) {
    if (core()) core()->setSize({size.width, size.height});
}

// The stored value is corrected on reading: 1.5 gives 1.0, 0 and -2 give 0.6, and 0.8 stays 0.8.
// The ratio lives in this view and not in the core body, so another view of the same core body
// does not see it.
double QVImageMessageBody::compressionRatio() const {
    if (_compressionRatio > 1) return 1.0;
    if (_compressionRatio <= 0) return 0.6;
    return _compressionRatio;
}
void QVImageMessageBody::setCompressionRatio(double ratio) { _compressionRatio = ratio; }

std::string QVImageMessageBody::thumbnailDisplayName() const {
    return core() ? core()->thumbnailDisplayName() : std::string();
}
void QVImageMessageBody::setThumbnailDisplayName(const std::string& name) {
    if (core()) core()->setThumbnailDisplayName(name);
}

// Works like `localPath()` but with a cache of its own, so picture and thumbnail paths are
// corrected independently of each other.
std::string QVImageMessageBody::thumbnailLocalPath() const {
    auto* image = core();
    if (!image) return std::string();
    return cachedPath(
        _thumbnailLocalPath, [image] { return image->thumbnailLocalPath(); },
        [image](const std::string& path) { image->setThumbnailLocalPath(path); });
}
// Core and cache are changed together; if only the core were written, the next read would still
// return the old cached path.
void QVImageMessageBody::setThumbnailLocalPath(const std::string& path) {
    if (!core() || (!_thumbnailLocalPath.empty() && path == _thumbnailLocalPath)) return;
    core()->setThumbnailLocalPath(path);
    _thumbnailLocalPath = path;
}

std::string QVImageMessageBody::thumbnailRemotePath() const {
    return core() ? core()->thumbnailRemotePath() : std::string();
}
void QVImageMessageBody::setThumbnailRemotePath(const std::string& path) {
    if (core()) core()->setThumbnailRemotePath(path);
}
std::string QVImageMessageBody::thumbnailSecretKey() const {
    return core() ? core()->thumbnailSecretKey() : std::string();
}
void QVImageMessageBody::setThumbnailSecretKey(const std::string& key) {
    if (core()) core()->setThumbnailSecretKey(key);
}
QVSize QVImageMessageBody::thumbnailSize() const {
    if (!core()) return {};
    const auto size = core()->thumbnailSize();
    return toSize(size.width, size.height);
}
void QVImageMessageBody::setThumbnailSize(QVSize size) {
    if (core()) core()->setThumbnailSize({size.width, size.height});
}
int64_t QVImageMessageBody::thumbnailFileLength() const { return core() ? core()->thumbnailFileLength() : 0; }
void QVImageMessageBody::setThumbnailFileLength(int64_t length) {
    if (core()) core()->setThumbnailFileLength(length);
}
int QVImageMessageBody::thumbnailDownloadStatus() const {
    return core() ? static_cast<int>(core()->thumbnailDownloadStatus()) : 0;
}
void QVImageMessageBody::setThumbnailDownloadStatus(int status) {
    if (core()) core()->setThumbnailDownloadStatus(static_cast<CoreFile::QVDownloadStatus>(status));
}

// ---- video

std::shared_ptr<QVVideoMessageBody> QVVideoMessageBody::initWithLocalPath(const std::string& localPath,
                                                                          const std::string& displayName) {
    std::shared_ptr<QVVideoMessageBody> body(new QVVideoMessageBody());
    auto core = std::make_shared<quorvel::QVVideoMessageBody>();
    core->setLocalPath(localPath);
    core->setDisplayName(displayName);
    // Must come before the `setThumbnailLocalPath` call at the end, which reaches the core body
    // through `_coreBody` and would do nothing while that is null.
    body->_coreBody = core;
    // The thumbnail path is set in every case; a file and a size only when a frame was taken.
    const std::string thumbnail = QVStringUtil::cacheFilePath(true);
    std::vector<uint8_t> jpeg;
    int width = 0, height = 0;
    if (!thumbnail.empty()) {
        // A frame is taken only when there is both a name to store it under and a video path to
        // read. When no frame comes out, the reserved file is removed but its name is still set as
        // the thumbnail path.
        if (!localPath.empty() && qvsdk::QVVideoThumbnail::grab(localPath, jpeg, width, height)) {
            writeAtomically(thumbnail, jpeg);
            // The size comes from the grabbed frame: a frame of 1280 by 720 is stored as {1280.0,
            // 720.0} and is what `thumbnailSize()` later returns.
            core->setSize({static_cast<double>(width), static_cast<double>(height)});
        } else {
            ::unlink(thumbnail.c_str());
        }
    }
    body->setThumbnailLocalPath(thumbnail);
    return body;
}

// Takes no new frame: paths and size are those the core body already carries, and just the two
// local paths are run through the correction.
std::shared_ptr<QVVideoMessageBody> QVVideoMessageBody::initWithCoreBodyPtr(const std::shared_ptr<CoreBody>& core) {
    std::shared_ptr<QVVideoMessageBody> body(new QVVideoMessageBody());
    body->attach(ofKind<quorvel::QVVideoMessageBody>(core, CoreBody::VIDEO));
    if (body->_coreBody) body->thumbnailLocalPath();
    return body;
}

quorvel::QVVideoMessageBody* QVVideoMessageBody::core() const { return as<quorvel::QVVideoMessageBody>(_coreBody); }

int QVVideoMessageBody::duration() const { return core() ? core()->duration() : 0; }
void QVVideoMessageBody::setDuration(int duration) {
    if (core()) core()->setDuration(duration);
}
std::string QVVideoMessageBody::thumbnailLocalPath() const {
    auto* video = core();
    if (!video) return std::string();
    return cachedPath(
        _thumbnailLocalPath, [video] { return video->thumbnailLocalPath(); },
        [video](const std::string& path) { video->setThumbnailLocalPath(path); });
}
// Follows the same rule as the other path setters: an equal, non-empty cached path makes the call
// a no-op, and otherwise core and cache change together.
void QVVideoMessageBody::setThumbnailLocalPath(const std::string& path) {
    if (!core() || (!_thumbnailLocalPath.empty() && path == _thumbnailLocalPath)) return;
    core()->setThumbnailLocalPath(path);
    _thumbnailLocalPath = path;
}
std::string QVVideoMessageBody::thumbnailRemotePath() const {
    return core() ? core()->thumbnailRemotePath() : std::string();
}
void QVVideoMessageBody::setThumbnailRemotePath(const std::string& path) {
    if (core()) core()->setThumbnailRemotePath(path);
}
std::string QVVideoMessageBody::thumbnailSecretKey() const {
    return core() ? core()->thumbnailSecretKey() : std::string();
}
void QVVideoMessageBody::setThumbnailSecretKey(const std::string& key) {
    if (core()) core()->setThumbnailSecretKey(key);
}
int QVVideoMessageBody::thumbnailDownloadStatus() const {
    return core() ? static_cast<int>(core()->thumbnailDownloadStatus()) : 0;
}
void QVVideoMessageBody::setThumbnailDownloadStatus(int status) {
    if (core()) core()->setThumbnailDownloadStatus(static_cast<CoreFile::QVDownloadStatus>(status));
}
// A video core body is read here through its one `size` property, the same one `initWithLocalPath`
// fills from the frame, whereas the image view keeps picture size and thumbnail size apart.
QVSize QVVideoMessageBody::thumbnailSize() const {
    if (!core()) return {};
    const auto size = core()->size();
    return toSize(size.width, size.height);
}
void QVVideoMessageBody::setThumbnailSize(QVSize size) {
    if (core()) core()->setSize({size.width, size.height});
}

// ---- voice

std::shared_ptr<QVVoiceMessageBody> QVVoiceMessageBody::initWithLocalPath(const std::string& localPath,
                                                                          const std::string& displayName) {
    std::shared_ptr<QVVoiceMessageBody> body(new QVVoiceMessageBody());
    auto core = std::make_shared<quorvel::QVVoiceMessageBody>(localPath, 0);
    core->setDisplayName(displayName);
    body->_coreBody = core;
    return body;
}

// There is no thumbnail in a voice body, so `attach` alone brings its cached path up to date.
std::shared_ptr<QVVoiceMessageBody> QVVoiceMessageBody::initWithCoreBodyPtr(const std::shared_ptr<CoreBody>& core) {
    std::shared_ptr<QVVoiceMessageBody> body(new QVVoiceMessageBody());
    body->attach(ofKind<quorvel::QVVoiceMessageBody>(core, CoreBody::VOICE));
    return body;
}

quorvel::QVVoiceMessageBody* QVVoiceMessageBody::core() const { return as<quorvel::QVVoiceMessageBody>(_coreBody); }

int QVVoiceMessageBody::duration() const { return core() ? core()->duration() : 0; }
void QVVoiceMessageBody::setDuration(int duration) {
    if (core()) core()->setDuration(duration);
}

// ---- by core type

std::shared_ptr<QVMessageBody> QVMessageBodyPrivate::bodyWithCoreBody(const std::shared_ptr<CoreBody>& body) {
    // The switch has no default, so a type number without a case ends at the final null and the
    // message then shows no body. Each factory checks the class once more: a body whose type
    // number and class disagree gives a view without a core body, not null.
    if (!body) return nullptr;
    switch (body->type()) {
        case CoreBody::TEXT: return QVTextMessageBody::initWithCoreBodyPtr(body);
        case CoreBody::IMAGE: return QVImageMessageBody::initWithCoreBodyPtr(body);
        case CoreBody::VIDEO: return QVVideoMessageBody::initWithCoreBodyPtr(body);
        case CoreBody::LOCATION: return QVLocationMessageBody::initWithCoreBodyPtr(body);
        case CoreBody::VOICE: return QVVoiceMessageBody::initWithCoreBodyPtr(body);
        case CoreBody::FILE: return QVFileMessageBody::initWithCoreBodyPtr(body);
        case CoreBody::COMMAND: return QVCmdMessageBody::initWithCoreBodyPtr(body);
    }
    return nullptr;
}
