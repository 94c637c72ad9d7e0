/*
 * Keeps a video's size, duration and thumbnail data on top of the file fields and maps them to and
 * from JSON. Each constructor installs a codec that calls back into the body's accessors. Encoding
 * leaves the thumbnail's local path and download status out unless local data is asked for;
 * decoding takes whichever keys are present and leaves the other fields alone.
 */
#include "src/message/qvvideomessagebody.h"

#include "src/message/qvfilebodycodec.h"

namespace quorvel {

namespace {

// The casts of mBody rely on this codec being attached only to a QVVideoMessageBody, as both
// constructors below do.
class QVVideoMessageBodyPrivate : public QVMessageBodyPrivate {
public:
    using QVMessageBodyPrivate::QVMessageBodyPrivate;

    void encodeBody(QVJsonWriter& writer, bool includeLocal) override {
        auto* body = static_cast<QVVideoMessageBody*>(mBody);
        // One guarded read supplies both numbers, so width and height belong to the same setSize()
        // call.
        const auto size = body->size();
        const double dims[2] = {size.width, size.height};
        const int duration = body->duration();
        filecodec::writeMain(writer, body->fileFields(), ATTR_TYPE_VIDEO, dims, &duration, includeLocal);
        json::writeString(writer, ATTR_THUMB_REMOTE, body->thumbnailRemotePath());
        const std::string thumbSecret = body->thumbnailSecretKey();
        // An empty secret is left out, while the remote path above is written even when empty.
        if (!thumbSecret.empty()) json::writeString(writer, ATTR_THUMB_SECRET, thumbSecret);
        if (includeLocal) {
            json::writeString(writer, ATTR_THUMB_LOCALPATH, body->thumbnailLocalPath());
            writer.Key(ATTR_THUMB_DOWNLOADSTATUS);
            writer.Int(body->thumbnailDownloadStatus());
        }
    }

    void decodeValue(const rapidjson::Value& object) override {
        auto* body = static_cast<QVVideoMessageBody*>(mBody);
        filecodec::readMain(object, *body, false);
        int number = 0;
        if (json::readInt(object, ATTR_DURATION, number)) body->setDuration(number);
        // Starts as 0 by 0 and reaches the body only if readSize() succeeds, so a failed read
        // keeps the earlier size.
        QVVideoMessageBody::Size size;
        if (filecodec::readSize(object, ATTR_SIZE, ATTR_SIZE_WIDTH, ATTR_SIZE_HEIGHT, size.width, size.height)) {
            body->setSize(size);
        }
        filecodec::readLocal(object, *body);
        // This string and the integer above are reused for several keys. Each setter must stay
        // behind its own successful read, or a value left from an earlier key could land in the
        // wrong field.
        std::string text;
        if (json::readString(object, ATTR_THUMB_REMOTE, text)) body->setThumbnailRemotePath(text);
        if (json::readString(object, ATTR_THUMB_SECRET, text)) body->setThumbnailSecretKey(text);
        if (json::readString(object, ATTR_THUMB_LOCALPATH, text)) body->setThumbnailLocalPath(text);
        if (json::readInt(object, ATTR_THUMB_DOWNLOADSTATUS, number)) {
            body->setThumbnailDownloadStatus(static_cast<QVFileMessageBody::QVDownloadStatus>(number));
        }
    }
};

}  // namespace

QVVideoMessageBody::QVVideoMessageBody() : QVFileMessageBody(VIDEO, NoCodec{}) {
    setCodec(std::make_unique<QVVideoMessageBodyPrivate>(this));
}

QVVideoMessageBody::QVVideoMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath)
    : QVFileMessageBody(localPath, VIDEO, NoCodec{}) {
    setCodec(std::make_unique<QVVideoMessageBodyPrivate>(this));
    mThumbnailLocalPath = thumbnailLocalPath;
    // The caller supplies the thumbnail as a local path, so nothing is left to download; a
    // default-constructed body stays at DOWNLOAD_STATUS_PENDING.
    mThumbnailDownloadStatus = DOWNLOAD_STATUS_SUCCEEDED;
}

// Defines a guarded getter and setter for one field. The getter's copy is made before the guard is
// released. The setter takes a const reference, so the status and duration setters, declared with
// by-value parameters, are written out by hand below.
#define QV_LOCKED_FIELD(Type, getter, setter, field)     \
    Type QVVideoMessageBody::getter() const {            \
        QVFieldGuard<std::mutex> g(mLock, mUnshared);    \
        return field;                                    \
    }                                                    \
    void QVVideoMessageBody::setter(const Type& value) { \
        QVFieldGuard<std::mutex> g(mLock, mUnshared);    \
        field = value;                                   \
    }

QV_LOCKED_FIELD(std::string, thumbnailLocalPath, setThumbnailLocalPath, mThumbnailLocalPath)
QV_LOCKED_FIELD(std::string, thumbnailRemotePath, setThumbnailRemotePath, mThumbnailRemotePath)
QV_LOCKED_FIELD(std::string, thumbnailSecretKey, setThumbnailSecretKey, mThumbnailSecretKey)
QV_LOCKED_FIELD(QVVideoMessageBody::Size, size, setSize, mSize)
#undef QV_LOCKED_FIELD

QVFileMessageBody::QVDownloadStatus QVVideoMessageBody::thumbnailDownloadStatus() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mThumbnailDownloadStatus;
}

void QVVideoMessageBody::setThumbnailDownloadStatus(QVDownloadStatus status) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mThumbnailDownloadStatus = status;
}

int QVVideoMessageBody::duration() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mDuration;
}

void QVVideoMessageBody::setDuration(int duration) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mDuration = duration;
}

}  // namespace quorvel
