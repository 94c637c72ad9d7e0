/*
 * Keeps the fields of a file attachment and carries them into and out of the message document
 * through a codec installed by the constructor. Encoding starts from one snapshot of the fields,
 * while decoding goes through the public setters, which take the guard one value at a time. Kinds
 * with a codec of their own come in through the NoCodec constructors and still share these fields
 * and this guard.
 */
#include "src/message/qvfilemessagebody.h"

#include "src/message/qvfilebodycodec.h"
#include "src/message/qvmessagekeys.h"
#include "src/utils/qvpathutil.h"

namespace quorvel {

namespace {

class QVFileMessageBodyPrivate : public QVMessageBodyPrivate {
public:
    using QVMessageBodyPrivate::QVMessageBodyPrivate;

    void encodeBody(QVJsonWriter& writer, bool includeLocal) override {
        auto* body = static_cast<QVFileMessageBody*>(mBody);
        // The two null pointers leave out the size and duration members, which a plain file does
        // not have.
        filecodec::writeMain(writer, body->fileFields(), ATTR_TYPE_FILE, nullptr, nullptr, includeLocal);
    }

    void decodeValue(const rapidjson::Value& object) override {
        auto* body = static_cast<QVFileMessageBody*>(mBody);
        filecodec::readMain(object, *body, false);
        // Local members come second so that the status setter sees the decoded length: with a
        // file_length of 2048 a succeeded status keeps 2048, without one it measures the file at
        // localPath.
        filecodec::readLocal(object, *body);
    }
};

}  // namespace

QVFileMessageBody::QVFileMessageBody(QVMessageBodyType type) : QVMessageBody(type) {
    setCodec(std::make_unique<QVFileMessageBodyPrivate>(this));
}

QVFileMessageBody::QVFileMessageBody(const std::string& localPath, QVMessageBodyType type) : QVMessageBody(type) {
    setCodec(std::make_unique<QVFileMessageBodyPrivate>(this));
    initFromPath(localPath);
}

QVFileMessageBody::QVFileMessageBody(QVMessageBodyType type, NoCodec) : QVMessageBody(type) {}

QVFileMessageBody::QVFileMessageBody(const std::string& localPath, QVMessageBodyType type, NoCodec)
    : QVMessageBody(type) {
    initFromPath(localPath);
}

// Writes the fields without the guard, which holds only because constructors alone call it, before
// the body can be shared.
void QVFileMessageBody::initFromPath(const std::string& localPath) {
    mDisplayName = QVPathUtil::lastPathComponent(localPath);
    mLocalPath = localPath;
    mFileLength = QVPathUtil::fileSize(localPath);
    mDownloadStatus = DOWNLOAD_STATUS_SUCCEEDED;
}

// Getters return copies, so a caller holds no reference to a field once the guard is released.
#define QV_LOCKED_FIELD(Type, getter, setter, field)    \
    Type QVFileMessageBody::getter() const {            \
        QVFieldGuard<std::mutex> g(mLock, mUnshared);   \
        return field;                                   \
    }                                                   \
    void QVFileMessageBody::setter(const Type& value) { \
        QVFieldGuard<std::mutex> g(mLock, mUnshared);   \
        field = value;                                  \
    }

QV_LOCKED_FIELD(std::string, displayName, setDisplayName, mDisplayName)
QV_LOCKED_FIELD(std::string, localPath, setLocalPath, mLocalPath)
QV_LOCKED_FIELD(std::string, remotePath, setRemotePath, mRemotePath)
QV_LOCKED_FIELD(std::string, secretKey, setSecretKey, mSecretKey)
#undef QV_LOCKED_FIELD

int64_t QVFileMessageBody::fileLength() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mFileLength;
}

void QVFileMessageBody::setFileLength(int64_t length) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mFileLength = length;
}

QVFileMessageBody::QVDownloadStatus QVFileMessageBody::downloadStatus() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mDownloadStatus;
}

void QVFileMessageBody::setDownloadStatus(QVDownloadStatus status) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    // Reads mLocalPath directly because localPath() would use the guard on the same non-recursive
    // mutex again. The path has to be set before this call for the size to be found.
    if (status == DOWNLOAD_STATUS_SUCCEEDED && mFileLength <= 0) mFileLength = QVPathUtil::fileSize(mLocalPath);
    mDownloadStatus = status;
}

QVFileMessageBody::FileFields QVFileMessageBody::fileFields() const {
    // One guard spans all six copies, so a path cannot be paired with a length set later by
    // another thread.
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    FileFields f;
    f.displayName = mDisplayName;
    f.localPath = mLocalPath;
    f.remotePath = mRemotePath;
    f.secretKey = mSecretKey;
    f.fileLength = mFileLength;
    f.downloadStatus = mDownloadStatus;
    return f;
}

}  // namespace quorvel
