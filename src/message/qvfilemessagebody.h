#pragma once
// A file attachment; the image, video and voice bodies build on its fields.

#include <cstdint>
#include <string>

#include "src/message/qvmessagebody.h"

namespace quorvel {

class QVFileMessageBody : public QVMessageBody {
public:
    enum QVDownloadStatus : int {
        DOWNLOAD_STATUS_DOWNLOADING = 0,
        DOWNLOAD_STATUS_SUCCEEDED = 1,
        DOWNLOAD_STATUS_FAILED = 2,
        DOWNLOAD_STATUS_PENDING = 3,
    };

    // An empty body of the given type (status pending).
    explicit QVFileMessageBody(QVMessageBodyType type = FILE);
    // A body for a local file: display name from the path's last component, length from the
    // file (0 when it is missing), status succeeded.
    QVFileMessageBody(const std::string& localPath, QVMessageBodyType type);

    std::string displayName() const;
    void setDisplayName(const std::string& name);
    std::string localPath() const;
    void setLocalPath(const std::string& path);
    std::string remotePath() const;
    void setRemotePath(const std::string& path);
    std::string secretKey() const;
    void setSecretKey(const std::string& key);
    int64_t fileLength() const;
    void setFileLength(int64_t length);
    QVDownloadStatus downloadStatus() const;
    // Succeeded with a length of 0 or less takes the length of the file at the local path.
    void setDownloadStatus(QVDownloadStatus status);

    // The file fields read together under the lock.
    struct FileFields {
        std::string displayName;
        std::string localPath;
        std::string remotePath;
        std::string secretKey;
        int64_t fileLength = 0;
        int downloadStatus = DOWNLOAD_STATUS_PENDING;
    };
    FileFields fileFields() const;

protected:
    // For the kinds that install a codec of their own.
    struct NoCodec {};
    QVFileMessageBody(QVMessageBodyType type, NoCodec);
    QVFileMessageBody(const std::string& localPath, QVMessageBodyType type, NoCodec);

private:
    void initFromPath(const std::string& localPath);

    std::string mDisplayName;
    std::string mLocalPath;
    std::string mRemotePath;
    std::string mSecretKey;
    int64_t mFileLength = 0;
    QVDownloadStatus mDownloadStatus = DOWNLOAD_STATUS_PENDING;
};

}  // namespace quorvel
