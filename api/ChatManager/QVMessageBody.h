#pragma once
// The bodies of a message, one class per kind: text, image, video, location, voice, file and
// command. Each object wraps one core body of its kind, shared with the core message, and reads
// or writes it at every access. Bodies made from data keep their bytes in a new file of the
// attachment buffer folder (the work folder + "/chatbuffer").
//
// A body the library makes over no core body (a null or foreign pointer) reads zero values and
// empty texts and ignores its setters.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/Helper/Util/QVImageUtil.h"
#include "include/lumatrine/export.h"
#include "platform/qvvalue.h"

namespace quorvel {
class QVMessageBody;
class QVTextMessageBody;
class QVLocationMessageBody;
class QVCmdMessageBody;
class QVFileMessageBody;
class QVImageMessageBody;
class QVVideoMessageBody;
class QVVoiceMessageBody;
}  // namespace quorvel

using QVValue = quorvel::platform::QVValue;

// Body type numbers seen by the application (the core's numbers plus one).
enum QVMessageBodyType : int {
    QVMessageBodyTypeText = 1,
    QVMessageBodyTypeImage = 2,
    QVMessageBodyTypeVideo = 3,
    QVMessageBodyTypeLocation = 4,
    QVMessageBodyTypeVoice = 5,
    QVMessageBodyTypeFile = 6,
    QVMessageBodyTypeCmd = 7,
};

// Download states of a file body and of a thumbnail (the core's numbers).
enum QVDownloadStatus : int {
    DOWNLOAD_STATUS_DOWNLOADING = 0,
    DOWNLOAD_STATUS_SUCCEEDED = 1,
    DOWNLOAD_STATUS_FAILED = 2,
    DOWNLOAD_STATUS_PENDING = 3,
};

class QV_EXPORT QVMessageBody {
public:
    virtual ~QVMessageBody();
    QVMessageBody(const QVMessageBody&) = delete;
    QVMessageBody& operator=(const QVMessageBody&) = delete;

    // The body type number; the base class answers its own field, which no kind sets (0).
    virtual int type() const { return _type; }
protected:
    QVMessageBody() = default;
    std::shared_ptr<quorvel::QVMessageBody> _coreBody;

private:
    // The wrapped core body (a new reference; null when there is none), for the library
    // (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    std::shared_ptr<quorvel::QVMessageBody> getCoreBody() const { return _coreBody; }

    int _type = 0;
};

class QV_EXPORT QVTextMessageBody : public QVMessageBody {
public:
    static std::shared_ptr<QVTextMessageBody> initWithText(const std::string& text);

    int type() const override { return QVMessageBodyTypeText; }
    std::string text() const;

private:
    // Body objects over the core's are the library's (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    // Wraps the core body when it is a text body.
    static std::shared_ptr<QVTextMessageBody> initWithCoreBodyPtr(const std::shared_ptr<quorvel::QVMessageBody>& body);
    quorvel::QVTextMessageBody* core() const;
};

class QV_EXPORT QVLocationMessageBody : public QVMessageBody {
public:
    static std::shared_ptr<QVLocationMessageBody> initWithLatitude(double latitude, double longitude,
                                                                   const std::string& address);

    int type() const override { return QVMessageBodyTypeLocation; }
    double latitude() const;
    void setLatitude(double latitude);
    double longitude() const;
    void setLongitude(double longitude);
    std::string address() const;
    void setAddress(const std::string& address);

private:
    // Body objects over the core's are the library's (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    static std::shared_ptr<QVLocationMessageBody> initWithCoreBodyPtr(const std::shared_ptr<quorvel::QVMessageBody>& body);
    quorvel::QVLocationMessageBody* core() const;
};

class QV_EXPORT QVCmdMessageBody : public QVMessageBody {
public:
    // Deliver-online-only off, no parameters.
    static std::shared_ptr<QVCmdMessageBody> initWithAction(const std::string& action);

    int type() const override { return QVMessageBodyTypeCmd; }
    std::string action() const;
    void setAction(const std::string& action);
    // One single-entry dictionary per stored pair, in stored order; none when there is no pair.
    std::optional<QVValue::Array> params() const;
    // Replaces the pairs: every text-to-text entry of every dictionary of the list, in order;
    // other elements and entries are skipped. None or an empty list clears them.
    void setParams(const std::optional<QVValue::Array>& params);
    bool isDeliverOnlineOnly() const;
    void setIsDeliverOnlineOnly(bool onlineOnly);

private:
    // Body objects over the core's are the library's (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    static std::shared_ptr<QVCmdMessageBody> initWithCoreBodyPtr(const std::shared_ptr<quorvel::QVMessageBody>& body);
    quorvel::QVCmdMessageBody* core() const;
};

class QV_EXPORT QVFileMessageBody : public QVMessageBody {
public:
    // A body for the file at the path: length from the file, download succeeded, the display
    // name as given (empty stays empty).
    static std::shared_ptr<QVFileMessageBody> initWithLocalPath(const std::string& localPath,
                                                                const std::string& displayName);
    // Writes the data into a new buffer file, then as initWithLocalPath. The file gets the
    // display name's extension when it is 1 to 10 ASCII letters and digits. Empty data writes
    // nothing and leaves the path empty.
    static std::shared_ptr<QVFileMessageBody> initWithData(const std::vector<uint8_t>& data,
                                                           const std::string& displayName);

    int type() const override { return QVMessageBodyTypeFile; }
    std::string displayName() const;
    void setDisplayName(const std::string& name);
    // Read once from the core body and re-rooted onto the current home folder (the re-rooted
    // path is written back); later reads answer the cached path.
    std::string localPath() const;
    void setLocalPath(const std::string& path);
    std::string remotePath() const;
    void setRemotePath(const std::string& path);
    std::string secretKey() const;
    void setSecretKey(const std::string& key);
    int64_t fileLength() const;
    void setFileLength(int64_t length);
    // Setting succeeded while the length is 0 or less reads the length from the local file.
    int downloadStatus() const;
    void setDownloadStatus(int status);

protected:
    QVFileMessageBody() = default;
    quorvel::QVFileMessageBody* fileCore() const;
    void attach(const std::shared_ptr<quorvel::QVMessageBody>& body);
    // A cached, re-rooted path: read from the core through `read`, written back through `write`.
    static std::string cachedPath(std::string& cache, const std::function<std::string()>& read,
                                  const std::function<void(const std::string&)>& write);

private:
    // Body objects over the core's are the library's (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    static std::shared_ptr<QVFileMessageBody> initWithCoreBodyPtr(const std::shared_ptr<quorvel::QVMessageBody>& body);
    mutable std::string _localPath;
};

class QV_EXPORT QVImageMessageBody : public QVFileMessageBody {
public:
    // An empty image body (statuses pending, lengths and sizes 0) with the path; the display
    // name only when one is given.
    static std::shared_ptr<QVImageMessageBody> initWithLocalPath(const std::string& localPath,
                                                                 const std::string& displayName);
    // The data and the thumbnail data in new buffer files. The thumbnail path is set even when
    // there is no thumbnail data (and no file).
    static std::shared_ptr<QVImageMessageBody> initWithData(const std::vector<uint8_t>& data,
                                                            const std::vector<uint8_t>& thumbnailData);
    static std::shared_ptr<QVImageMessageBody> initWithData(const std::vector<uint8_t>& data);

    int type() const override { return QVMessageBodyTypeImage; }
    QVSize size() const;
    void setSize(QVSize size);
    // Kept by this object only: above 1 reads 1.0, 0 or less (the initial value) reads 0.6.
    double compressionRatio() const;
    void setCompressionRatio(double ratio);
    [[deprecated("use compressionRatio")]] double compressRatio() const { return compressionRatio(); }
    [[deprecated("use setCompressionRatio")]] void setCompressRatio(double ratio) { setCompressionRatio(ratio); }
    std::string thumbnailDisplayName() const;
    void setThumbnailDisplayName(const std::string& name);
    // Cached and re-rooted as localPath.
    std::string thumbnailLocalPath() const;
    void setThumbnailLocalPath(const std::string& path);
    std::string thumbnailRemotePath() const;
    void setThumbnailRemotePath(const std::string& path);
    std::string thumbnailSecretKey() const;
    void setThumbnailSecretKey(const std::string& key);
    QVSize thumbnailSize() const;
    void setThumbnailSize(QVSize size);
    int64_t thumbnailFileLength() const;
    void setThumbnailFileLength(int64_t length);
    int thumbnailDownloadStatus() const;
    void setThumbnailDownloadStatus(int status);

private:
    // Body objects over the core's are the library's (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    static std::shared_ptr<QVImageMessageBody> initWithCoreBodyPtr(const std::shared_ptr<quorvel::QVMessageBody>& body);
    quorvel::QVImageMessageBody* core() const;
    mutable std::string _thumbnailLocalPath;
    double _compressionRatio = 0;
};

class QV_EXPORT QVVideoMessageBody : public QVFileMessageBody {
public:
    // An empty video body with the path and display name, and a thumbnail path in the buffer
    // folder. The thumbnail file is written only when a frame was taken from the video.
    static std::shared_ptr<QVVideoMessageBody> initWithLocalPath(const std::string& localPath,
                                                                 const std::string& displayName);

    int type() const override { return QVMessageBodyTypeVideo; }
    int duration() const;
    void setDuration(int duration);
    std::string thumbnailLocalPath() const;
    void setThumbnailLocalPath(const std::string& path);
    std::string thumbnailRemotePath() const;
    void setThumbnailRemotePath(const std::string& path);
    std::string thumbnailSecretKey() const;
    void setThumbnailSecretKey(const std::string& key);
    int thumbnailDownloadStatus() const;
    void setThumbnailDownloadStatus(int status);
    // The thumbnail's size (the core video body's only size).
    QVSize thumbnailSize() const;
    void setThumbnailSize(QVSize size);

private:
    // Body objects over the core's are the library's (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    static std::shared_ptr<QVVideoMessageBody> initWithCoreBodyPtr(const std::shared_ptr<quorvel::QVMessageBody>& body);
    quorvel::QVVideoMessageBody* core() const;
    mutable std::string _thumbnailLocalPath;
};

class QV_EXPORT QVVoiceMessageBody : public QVFileMessageBody {
public:
    // As a file body, with duration 0.
    static std::shared_ptr<QVVoiceMessageBody> initWithLocalPath(const std::string& localPath,
                                                                 const std::string& displayName);

    int type() const override { return QVMessageBodyTypeVoice; }
    int duration() const;
    void setDuration(int duration);

private:
    // Body objects over the core's are the library's (QVMessageBodyPrivate).
    friend class QVMessageBodyPrivate;
    static std::shared_ptr<QVVoiceMessageBody> initWithCoreBodyPtr(const std::shared_ptr<quorvel::QVMessageBody>& body);
    quorvel::QVVoiceMessageBody* core() const;
};
