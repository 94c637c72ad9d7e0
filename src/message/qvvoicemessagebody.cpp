/*
 * Adds a duration to a file attachment and carries it through JSON. The codec installed by each
 * constructor leaves the shared file fields to filecodec and handles only the duration itself,
 * through the guarded accessors.
 */
#include "src/message/qvvoicemessagebody.h"

#include "src/message/qvfilebodycodec.h"

namespace quorvel {

namespace {

class QVVoiceMessageBodyPrivate : public QVMessageBodyPrivate {
public:
    using QVMessageBodyPrivate::QVMessageBodyPrivate;

    void encodeBody(QVJsonWriter& writer, bool includeLocal) override {
        auto* body = static_cast<QVVoiceMessageBody*>(mBody);
        const int duration = body->duration();
        // The null pointer stands where the video codec passes its width and height, since a voice
        // body has none. The duration goes by address, so the local must live until the call
        // returns.
        filecodec::writeMain(writer, body->fileFields(), ATTR_TYPE_VOICE, nullptr, &duration, includeLocal);
    }

    void decodeValue(const rapidjson::Value& object) override {
        auto* body = static_cast<QVVoiceMessageBody*>(mBody);
        filecodec::readMain(object, *body, false);
        int duration = 0;
        // A missing or unreadable duration leaves the body's value alone, which is 0 after default
        // construction.
        if (json::readInt(object, ATTR_DURATION, duration)) body->setDuration(duration);
        filecodec::readLocal(object, *body);
    }
};

}  // namespace

QVVoiceMessageBody::QVVoiceMessageBody() : QVFileMessageBody(VOICE, NoCodec{}) {
    setCodec(std::make_unique<QVVoiceMessageBodyPrivate>(this));
}

QVVoiceMessageBody::QVVoiceMessageBody(const std::string& localPath, int duration)
    : QVFileMessageBody(localPath, VOICE, NoCodec{}), mDuration(duration) {
    setCodec(std::make_unique<QVVoiceMessageBodyPrivate>(this));
}

int QVVoiceMessageBody::duration() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mDuration;
}

void QVVoiceMessageBody::setDuration(int duration) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mDuration = duration;
}

}  // namespace quorvel
