#pragma once
// A video attachment; its thumbnail has no name, length or size of its own.

#include "src/message/qvfilemessagebody.h"

namespace quorvel {

class QVVideoMessageBody : public QVFileMessageBody {
public:
    struct Size {
        double width = 0;
        double height = 0;
    };

    QVVideoMessageBody();
    QVVideoMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);

    std::string thumbnailLocalPath() const;
    void setThumbnailLocalPath(const std::string& path);
    std::string thumbnailRemotePath() const;
    void setThumbnailRemotePath(const std::string& path);
    std::string thumbnailSecretKey() const;
    void setThumbnailSecretKey(const std::string& key);
    QVDownloadStatus thumbnailDownloadStatus() const;
    // A plain write: no length is taken from the thumbnail file.
    void setThumbnailDownloadStatus(QVDownloadStatus status);
    Size size() const;
    void setSize(const Size& size);
    int duration() const;
    void setDuration(int duration);

private:
    std::string mThumbnailLocalPath;
    std::string mThumbnailRemotePath;
    std::string mThumbnailSecretKey;
    QVDownloadStatus mThumbnailDownloadStatus = DOWNLOAD_STATUS_PENDING;
    Size mSize;
    int mDuration = 0;
};

}  // namespace quorvel
