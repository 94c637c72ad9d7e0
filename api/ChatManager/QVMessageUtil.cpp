/*
 * Turns one stored body dictionary into one message body. bodyWithDictionary picks the kind by the
 * stored type number; simple kinds are built on the spot, and image, video and voice bodies go
 * through their own builders. A builder first makes the body with its factory from the path and
 * name, then lays the remaining stored values over it with setters. The small helpers at the top
 * do the reading, so a missing key turns into an empty text, a zero or a 0 x 0 size, and does not
 * stop the rebuild.
 */
#include "api/ChatManager/QVMessageUtil.h"

#include "api/Helper/Util/QVDictionaryUtil.h"

namespace {

using Util = QVDictionaryUtil;

// Short names over the dictionary reader, one per value type. They take a missing key as empty
// text or zero, so callers pass results straight to setters without checks.
std::string text(const QVDictionary& d, const char* key) { return Util::dictionarySafeStringValueForKey(d, key); }
int64_t integer(const QVDictionary& d, const char* key) { return Util::dictionarySafeIntegerValueForKey(d, key); }
int32_t int32(const QVDictionary& d, const char* key) { return Util::dictionarySafeIntValueForKey(d, key); }
long long longLong(const QVDictionary& d, const char* key) { return Util::dictionarySafeLongLongValueForKey(d, key); }
double number(const QVDictionary& d, const char* key) { return Util::dictionarySafeDoubleValueForKey(d, key); }

// A size stored as a dictionary of two numbers; 0 x 0 when missing or not a dictionary.
QVSize size(const QVDictionary& d, const char* key, const char* widthKey, const char* heightKey) {
    // The two numbers sit one level down: {"size": {"width": 640, "height": 480}} gives 640 x 480.
    // A dictionary that lacks one of the keys gives 0 for that side only.
    const QVValue* value = Util::dictionarySafeObjectForKey(d, key);
    if (!value || !value->isDictionary()) return {};
    return QVSize{number(value->dictionary(), widthKey), number(value->dictionary(), heightKey)};
}

// The file length: the value's text, then its leading integer (a number and its text agree).
int64_t lengthThroughText(const QVDictionary& d) {
    // The text is put under the same key in a one-entry dictionary, so that the ordinary reader
    // can parse it. A length stored as 2048 or as "2048" ends as 2048; a missing one becomes empty
    // text and then 0.
    const QVDictionary asText{{"length", QVValue(text(d, "length"))}};
    return longLong(asText, "length");
}

}  // namespace

std::shared_ptr<QVMessageBody> QVMessageUtil::bodyWithDictionary(const QVDictionary& d) {
    if (d.empty()) return nullptr;
    // A missing type reads as 0, which matches no case and ends in the default, so the result is
    // null.
    switch (integer(d, "messageBodyType")) {
        case QVMessageBodyTypeText: return QVTextMessageBody::initWithText(text(d, "text"));
        case QVMessageBodyTypeImage: return _createImageBody(d);
        case QVMessageBodyTypeVideo: return _createVideoBody(d);
        case QVMessageBodyTypeLocation:
            return QVLocationMessageBody::initWithLatitude(number(d, "latitude"), number(d, "longitude"),
                                                           text(d, "address"));
        case QVMessageBodyTypeVoice: return _createVoiceBody(d);
        case QVMessageBodyTypeFile: {
            // The factory already marks the download succeeded and takes the length from the file.
            // No stored status is applied here, and the stored length replaces the one from the
            // file.
            auto body = QVFileMessageBody::initWithLocalPath(text(d, "localPath"), text(d, "filename"));
            body->setRemotePath(text(d, "url"));
            body->setSecretKey(text(d, "secret"));
            body->setFileLength(lengthThroughText(d));
            return body;
        }
        case QVMessageBodyTypeCmd: return QVCmdMessageBody::initWithAction(text(d, "action"));
        default: return nullptr;
    }
}

// The order of the setters matters: the download status becomes succeeded after the length is
// set, so that a length of 0 is read from the local file.
std::shared_ptr<QVMessageBody> QVMessageUtil::_createImageBody(const QVDictionary& d) {
    if (d.empty()) return nullptr;
    auto body = QVImageMessageBody::initWithLocalPath(text(d, "localPath"), text(d, "filename"));
    body->setFileLength(longLong(d, "length"));
    body->setRemotePath(text(d, "url"));
    body->setDownloadStatus(static_cast<int>(integer(d, "attachmentDownloadStatus")));
    body->setSize(size(d, "size", "width", "height"));
    body->setSecretKey(text(d, "secret"));
    body->setThumbnailDisplayName(text(d, "thumbFilename"));
    body->setThumbnailLocalPath(text(d, "thumbLocalPath"));
    body->setThumbnailRemotePath(text(d, "thumbUrl"));
    body->setThumbnailFileLength(longLong(d, "thumbFileLength"));
    body->setThumbnailDownloadStatus(static_cast<int>(integer(d, "thumbnailDownloadStatus")));
    body->setThumbnailSecretKey(text(d, "thumbSecret"));
    body->setThumbnailSize(size(d, "thumbSize", "thumbWidth", "thumbHeight"));
    return body;
}

std::shared_ptr<QVMessageBody> QVMessageUtil::_createVideoBody(const QVDictionary& d) {
    if (d.empty()) return nullptr;
    // The factory also sets a thumbnail path in the buffer folder and may write a frame there. The
    // stored thumbnail path must therefore be set after it, as below, or the generated one would
    // win. The length comes before the download status for the same reason as in an image body.
    auto body = QVVideoMessageBody::initWithLocalPath(text(d, "localPath"), text(d, "filename"));
    body->setSecretKey(text(d, "secret"));
    body->setRemotePath(text(d, "url"));
    body->setFileLength(longLong(d, "length"));
    body->setDuration(int32(d, "duration"));
    body->setDownloadStatus(static_cast<int>(integer(d, "attachmentDownloadStatus")));
    // A video's stored "size" is its thumbnail's.
    body->setThumbnailSize(size(d, "size", "width", "height"));
    body->setThumbnailLocalPath(text(d, "thumbLocalPath"));
    body->setThumbnailRemotePath(text(d, "thumbUrl"));
    body->setThumbnailSecretKey(text(d, "thumbSecret"));
    body->setThumbnailDownloadStatus(static_cast<int>(integer(d, "thumbnailDownloadStatus")));
    return body;
}

std::shared_ptr<QVMessageBody> QVMessageUtil::_createVoiceBody(const QVDictionary& d) {
    if (d.empty()) return nullptr;
    // The factory starts the duration at 0, and the stored one follows. Here too the length is set
    // before the status, so that a succeeded voice body with no stored length can read it from the
    // local file.
    auto body = QVVoiceMessageBody::initWithLocalPath(text(d, "localPath"), text(d, "filename"));
    body->setRemotePath(text(d, "url"));
    body->setDuration(int32(d, "duration"));
    body->setFileLength(longLong(d, "length"));
    body->setDownloadStatus(static_cast<int>(integer(d, "attachmentDownloadStatus")));
    body->setSecretKey(text(d, "secret"));
    return body;
}
