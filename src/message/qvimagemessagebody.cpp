/*
 * Adds a pixel size and a second set of file fields, for the thumbnail, to the file body, and
 * installs a codec that writes and reads both. The main fields go through the shared file helpers,
 * and the thumbnail members are handled here. Decoding depends on order: main members come first
 * because the thumbnail falls back to them, and each status comes after its path and length
 * because the status setter may measure the file. Thumbnail fields use the same guard as the base
 * class fields.
 */
#include "src/message/qvimagemessagebody.h"

#include "src/message/qvfilebodycodec.h"
#include "src/utils/qvpathutil.h"

namespace quorvel {

namespace {

class QVImageMessageBodyPrivate : public QVMessageBodyPrivate {
public:
    using QVMessageBodyPrivate::QVMessageBodyPrivate;

    void encodeBody(QVJsonWriter& writer, bool includeLocal) override {
        auto* body = static_cast<QVImageMessageBody*>(mBody);
        // Copied into an array because writeMain takes the size as a pointer to width and height,
        // in that order.
        const auto size = body->size();
        const double dims[2] = {size.width, size.height};
        filecodec::writeMain(writer, body->fileFields(), ATTR_TYPE_IMG, dims, nullptr, includeLocal);
        const std::string thumbRemote = body->thumbnailRemotePath();
        // The thumbnail's url decides whether its secret, name, length and size are written at
        // all. An image with only a local thumbnail writes just the path and status below; when
        // that is decoded into a new body, the length is still 0, so a succeeded status measures
        // the local file again.
        if (!thumbRemote.empty()) {
            json::writeString(writer, ATTR_THUMB_REMOTE, thumbRemote);
            const std::string thumbSecret = body->thumbnailSecretKey();
            if (!thumbSecret.empty()) json::writeString(writer, ATTR_THUMB_SECRET, thumbSecret);
            json::writeString(writer, ATTR_THUMB_FILENAME, body->thumbnailDisplayName());
            writer.Key(ATTR_THUMB_FILELEN);
            writer.Int64(body->thumbnailFileLength());
            const auto thumbSize = body->thumbnailSize();
            writer.Key(ATTR_THUMB_SIZE);
            writer.StartObject();
            writer.Key(ATTR_THUMB_SIZE_WIDTH);
            // Double() writes a whole number with a fraction, 100 as 100.0, which readSize needs:
            // it refuses members parsed as integers.
            writer.Double(thumbSize.width);
            writer.Key(ATTR_THUMB_SIZE_HEIGHT);
            writer.Double(thumbSize.height);
            writer.EndObject();
        }
        if (includeLocal) {
            json::writeString(writer, ATTR_THUMB_LOCALPATH, body->thumbnailLocalPath());
            writer.Key(ATTR_THUMB_DOWNLOADSTATUS);
            writer.Int(body->thumbnailDownloadStatus());
        }
    }

    void decodeValue(const rapidjson::Value& object) override {
        auto* body = static_cast<QVImageMessageBody*>(mBody);
        filecodec::readMain(object, *body, false);
        QVImageMessageBody::Size size;
        // Width and height are taken together or not at all, so a document with only one of them
        // leaves the body's size as it was.
        if (filecodec::readSize(object, ATTR_SIZE, ATTR_SIZE_WIDTH, ATTR_SIZE_HEIGHT, size.width, size.height)) {
            body->setSize(size);
        }
        filecodec::readLocal(object, *body);
        std::string text;
        // Needs readMain to have run, since a document without a thumbnail url takes the main one.
        // Only a missing or non-string member falls back; an empty string that is present is kept
        // as empty.
        body->setThumbnailRemotePath(json::readString(object, ATTR_THUMB_REMOTE, text) ? text : body->remotePath());
        // Falls back separately from the url: a document with a thumbnail url but no thumbnail
        // secret gets the main secret.
        body->setThumbnailSecretKey(json::readString(object, ATTR_THUMB_SECRET, text) ? text : body->secretKey());
        if (json::readString(object, ATTR_THUMB_LOCALPATH, text)) body->setThumbnailLocalPath(text);
        if (json::readString(object, ATTR_THUMB_FILENAME, text)) body->setThumbnailDisplayName(text);
        int64_t length = 0;
        if (json::readInt64(object, ATTR_THUMB_FILELEN, length)) body->setThumbnailFileLength(length);
        int status = 0;
        // Stays after the thumbnail's path and length, which the setter uses when the status is
        // succeeded.
        if (json::readInt(object, ATTR_THUMB_DOWNLOADSTATUS, status)) {
            body->setThumbnailDownloadStatus(static_cast<QVFileMessageBody::QVDownloadStatus>(status));
        }
        QVImageMessageBody::Size thumb;
        if (filecodec::readSize(object, ATTR_THUMB_SIZE, ATTR_THUMB_SIZE_WIDTH, ATTR_THUMB_SIZE_HEIGHT, thumb.width,
                                thumb.height)) {
            body->setThumbnailSize(thumb);
        }
    }
};

}  // namespace

// NoCodec keeps the base from building a plain file codec that would be replaced at once.
QVImageMessageBody::QVImageMessageBody() : QVFileMessageBody(IMAGE, NoCodec{}) {
    setCodec(std::make_unique<QVImageMessageBodyPrivate>(this));
}

QVImageMessageBody::QVImageMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath)
    : QVFileMessageBody(localPath, IMAGE, NoCodec{}) {
    setCodec(std::make_unique<QVImageMessageBodyPrivate>(this));
    // Binds to one of the two parameters without a copy. With "/a/b.jpg" and an empty thumbnail
    // path, the thumbnail gets path "/a/b.jpg", name "b.jpg" and the main file's length; with both
    // empty it stays empty.
    const std::string& thumb = thumbnailLocalPath.empty() && !localPath.empty() ? localPath : thumbnailLocalPath;
    mThumbnailDisplayName = QVPathUtil::lastPathComponent(thumb);
    mThumbnailLocalPath = thumb;
    mThumbnailFileLength = QVPathUtil::fileSize(thumb);
    mThumbnailDownloadStatus = DOWNLOAD_STATUS_SUCCEEDED;
}

// The type is spelled QVImageMessageBody::Size in the uses below because a return type ahead of
// the function name is looked up outside the class.
#define QV_LOCKED_FIELD(Type, getter, setter, field)     \
    Type QVImageMessageBody::getter() const {            \
        QVFieldGuard<std::mutex> g(mLock, mUnshared);    \
        return field;                                    \
    }                                                    \
    void QVImageMessageBody::setter(const Type& value) { \
        QVFieldGuard<std::mutex> g(mLock, mUnshared);    \
        field = value;                                   \
    }

QV_LOCKED_FIELD(std::string, thumbnailDisplayName, setThumbnailDisplayName, mThumbnailDisplayName)
QV_LOCKED_FIELD(std::string, thumbnailLocalPath, setThumbnailLocalPath, mThumbnailLocalPath)
QV_LOCKED_FIELD(std::string, thumbnailRemotePath, setThumbnailRemotePath, mThumbnailRemotePath)
QV_LOCKED_FIELD(std::string, thumbnailSecretKey, setThumbnailSecretKey, mThumbnailSecretKey)
QV_LOCKED_FIELD(QVImageMessageBody::Size, thumbnailSize, setThumbnailSize, mThumbnailSize)
QV_LOCKED_FIELD(QVImageMessageBody::Size, size, setSize, mSize)
#undef QV_LOCKED_FIELD

int64_t QVImageMessageBody::thumbnailFileLength() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mThumbnailFileLength;
}

void QVImageMessageBody::setThumbnailFileLength(int64_t length) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mThumbnailFileLength = length;
}

QVFileMessageBody::QVDownloadStatus QVImageMessageBody::thumbnailDownloadStatus() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mThumbnailDownloadStatus;
}

void QVImageMessageBody::setThumbnailDownloadStatus(QVDownloadStatus status) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    // A known length is kept: 500 stays 500, while 0 is replaced by the size of the file at the
    // thumbnail's local path. The field is read directly, as the getter would use the same mutex
    // again.
    if (status == DOWNLOAD_STATUS_SUCCEEDED && mThumbnailFileLength <= 0) {
        mThumbnailFileLength = QVPathUtil::fileSize(mThumbnailLocalPath);
    }
    mThumbnailDownloadStatus = status;
}

}  // namespace quorvel
