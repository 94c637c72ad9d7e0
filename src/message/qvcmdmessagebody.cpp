/*
 * Holds a command body's fields and converts them to and from JSON. Each constructor attaches a
 * codec that points back at the body; the codec goes through the public getters and setters, so
 * its access to the fields passes the same guard as other callers. The online-only flag is left
 * out of the JSON, so it does not survive an encode and decode.
 */
#include "src/message/qvcmdmessagebody.h"

#include "src/message/qvmessagekeys.h"

namespace quorvel {

namespace {

class QVCmdMessageBodyPrivate : public QVMessageBodyPrivate {
public:
    using QVMessageBodyPrivate::QVMessageBodyPrivate;

    // Writes each parameter as an object of its own, so order and repeated names survive: a=1, a=2
    // becomes [{"a":"1"},{"a":"2"}]. An empty list writes no params key at all.
    void encodeBody(QVJsonWriter& writer, bool) override {
        auto* body = static_cast<QVCmdMessageBody*>(mBody);
        json::writeString(writer, ATTR_TYPE, ATTR_TYPE_COMMAND);
        json::writeString(writer, ATTR_ACTION, body->action());
        const auto params = body->params();
        if (params.empty()) return;
        writer.Key(ATTR_PARAMS);
        writer.StartArray();
        for (const auto& param : params) {
            writer.StartObject();
            // The explicit lengths keep text with embedded zero bytes whole.
            writer.Key(param.first.data(), static_cast<rapidjson::SizeType>(param.first.size()));
            writer.String(param.second.data(), static_cast<rapidjson::SizeType>(param.second.size()));
            writer.EndObject();
        }
        writer.EndArray();
    }

    // A missing action, or a missing or empty params array, leaves that field of the body as it
    // was.
    void decodeValue(const rapidjson::Value& object) override {
        auto* body = static_cast<QVCmdMessageBody*>(mBody);
        std::string action;
        if (json::readString(object, ATTR_ACTION, action)) body->setAction(action);
        const rapidjson::Value* params = json::member(object, ATTR_PARAMS);
        if (!params || !params->IsArray() || params->Empty()) return;
        QVCmdMessageBody::Params list;
        for (const auto& element : params->GetArray()) {
            // Elements that are not objects and values that are not texts never come from this
            // encoder; they are skipped.
            if (!element.IsObject()) continue;
            // An object with several members gives one pair per member, in their order.
            for (const auto& m : element.GetObject()) {
                if (!m.value.IsString()) continue;
                list.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()),
                                  std::string(m.value.GetString(), m.value.GetStringLength()));
            }
        }
        // Replaces the old list even when each element was skipped and the new one is empty.
        body->setParams(list);
    }
};

}  // namespace

QVCmdMessageBody::QVCmdMessageBody() : QVMessageBody(COMMAND) {
    setCodec(std::make_unique<QVCmdMessageBodyPrivate>(this));
}

QVCmdMessageBody::QVCmdMessageBody(const std::string& action) : QVMessageBody(COMMAND), mAction(action) {
    setCodec(std::make_unique<QVCmdMessageBodyPrivate>(this));
}

std::string QVCmdMessageBody::action() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mAction;
}

void QVCmdMessageBody::setAction(const std::string& action) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mAction = action;
}

// Returns a copy made under the guard, so the caller can walk it while another thread replaces the
// list.
QVCmdMessageBody::Params QVCmdMessageBody::params() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mParams;
}

void QVCmdMessageBody::setParams(const Params& params) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mParams = params;
}

bool QVCmdMessageBody::isDeliverOnlineOnly() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mDeliverOnlineOnly;
}

void QVCmdMessageBody::setIsDeliverOnlineOnly(bool onlineOnly) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mDeliverOnlineOnly = onlineOnly;
}

}  // namespace quorvel
