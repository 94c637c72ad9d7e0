/*
 * Stores a string and converts it to and from JSON. Each body installs its own codec, which reads
 * through text() when encoding and writes through setText() when decoding, so both directions go
 * through the field guard.
 */
#include "src/message/qvtextmessagebody.h"

#include "src/message/qvmessagekeys.h"

namespace quorvel {

class QVTextMessageBodyPrivate : public QVMessageBodyPrivate {
public:
    using QVMessageBodyPrivate::QVMessageBodyPrivate;

    void encodeBody(QVJsonWriter& writer, bool) override {
        auto* body = static_cast<QVTextMessageBody*>(mBody);
        json::writeString(writer, ATTR_TYPE, ATTR_TYPE_TXT);
        json::writeString(writer, ATTR_MSG, body->text());
    }

    void decodeValue(const rapidjson::Value& object) override {
        std::string text;
        // Without a readable ATTR_MSG the body keeps the text it had, since setText() runs only
        // after a successful read.
        if (json::readString(object, ATTR_MSG, text)) static_cast<QVTextMessageBody*>(mBody)->setText(text);
    }
};

QVTextMessageBody::QVTextMessageBody(const std::string& text) : QVMessageBody(TEXT), mText(text) {
    setCodec(std::make_unique<QVTextMessageBodyPrivate>(this));
}

std::string QVTextMessageBody::text() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mText;
}

void QVTextMessageBody::setText(const std::string& text) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mText = text;
}

}  // namespace quorvel
