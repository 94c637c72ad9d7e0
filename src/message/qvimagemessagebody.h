#pragma once
// An image attachment with its thumbnail.

#include "src/message/qvfilemessagebody.h"

namespace quorvel {

class QVImageMessageBody : public QVFileMessageBody {
public:
    struct Size {
        double width = 0;
        double height = 0;
    };

    QVImageMessageBody();
    // From local files; an empty thumbnail path makes the main file its own thumbnail.
    QVImageMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);

    std::string thumbnailDisplayName() const;
    void setThumbnailDisplayName(const std::string& name);
    std::string thumbnailLocalPath() const;
    void setThumbnailLocalPath(const std::string& path);
    std::string thumbnailRemotePath() const;
    void setThumbnailRemotePath(const std::string& path);
    std::string thumbnailSecretKey() const;
    void setThumbnailSecretKey(const std::string& key);
    Size thumbnailSize() const;
    void setThumbnailSize(const Size& size);
    int64_t thumbnailFileLength() const;
    void setThumbnailFileLength(int64_t length);
    QVDownloadStatus thumbnailDownloadStatus() const;
    // Succeeded with a length of 0 or less takes the length of the thumbnail file.
    void setThumbnailDownloadStatus(QVDownloadStatus status);
    Size size() const;
    void setSize(const Size& size);

private:
    std::string mThumbnailDisplayName;
    std::string mThumbnailLocalPath;
    std::string mThumbnailRemotePath;
    std::string mThumbnailSecretKey;
    Size mThumbnailSize;
    int64_t mThumbnailFileLength = 0;
    QVDownloadStatus mThumbnailDownloadStatus = DOWNLOAD_STATUS_PENDING;
    Size mSize;
};

}  // namespace quorvel
