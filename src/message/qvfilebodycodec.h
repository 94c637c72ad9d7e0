#pragma once
// Document members that the file, image, video and voice bodies share.

#include "src/message/qvfilemessagebody.h"
#include "src/message/qvmessagekeys.h"

namespace quorvel::filecodec {

// "type", "url", "filename", "secret" (when set), "size" (when given), "length" (when given),
// "file_length", and with local members "localPath" and "attachmentDownloadStatus".
inline void writeMain(QVJsonWriter& writer, const QVFileMessageBody::FileFields& f, const char* tag,
                      const double* size, const int* duration, bool includeLocal) {
    json::writeString(writer, ATTR_TYPE, tag);
    json::writeString(writer, ATTR_URL, f.remotePath);
    json::writeString(writer, ATTR_FILENAME, f.displayName);
    if (!f.secretKey.empty()) json::writeString(writer, ATTR_SECRET, f.secretKey);
    if (size) {
        writer.Key(ATTR_SIZE);
        writer.StartObject();
        writer.Key(ATTR_SIZE_WIDTH);
        writer.Double(size[0]);
        writer.Key(ATTR_SIZE_HEIGHT);
        writer.Double(size[1]);
        writer.EndObject();
    }
    if (duration) {
        writer.Key(ATTR_DURATION);
        writer.Int(*duration);
    }
    writer.Key(ATTR_FILELEN);
    writer.Int64(f.fileLength);
    if (includeLocal) {
        json::writeString(writer, ATTR_LOCALPATH, f.localPath);
        writer.Key(ATTR_ATTACHMENTDOWNLOADSTATUS);
        writer.Int(f.downloadStatus);
    }
}

// "filename", "url", "file_length", "secret".
inline void readMain(const rapidjson::Value& object, QVFileMessageBody& body, bool) {
    std::string text;
    int64_t length = 0;
    if (json::readString(object, ATTR_FILENAME, text)) body.setDisplayName(text);
    if (json::readString(object, ATTR_URL, text)) body.setRemotePath(text);
    if (json::readInt64(object, ATTR_FILELEN, length)) body.setFileLength(length);
    if (json::readString(object, ATTR_SECRET, text)) body.setSecretKey(text);
}

// "localPath", then "attachmentDownloadStatus" (after the path, so that a succeeded status
// without a length takes the stored file's size).
inline void readLocal(const rapidjson::Value& object, QVFileMessageBody& body) {
    std::string text;
    int status = 0;
    if (json::readString(object, ATTR_LOCALPATH, text)) body.setLocalPath(text);
    if (json::readInt(object, ATTR_ATTACHMENTDOWNLOADSTATUS, status)) {
        body.setDownloadStatus(static_cast<QVFileMessageBody::QVDownloadStatus>(status));
    }
}

// "size" or "thumbSize": an object whose two members are both numbers with a fraction part.
inline bool readSize(const rapidjson::Value& object, const char* key, const char* widthKey, const char* heightKey,
                     double& width, double& height) {
    const rapidjson::Value* v = json::member(object, key);
    if (!v || !v->IsObject()) return false;
    double w = 0, h = 0;
    if (!json::readDouble(*v, widthKey, w) || !json::readDouble(*v, heightKey, h)) return false;
    width = w;
    height = h;
    return true;
}

}  // namespace quorvel::filecodec
