/*
 * Holds a latitude, a longitude and an address, and writes and reads them as a location body
 * through the codec that both constructors install. Each accessor takes the guard for its one
 * field, so a reader may see a new latitude beside an old longitude while another thread is
 * setting them.
 */
#include "src/message/qvlocationmessagebody.h"

#include "src/message/qvmessagekeys.h"

namespace quorvel {

namespace {

class QVLocationMessageBodyPrivate : public QVMessageBodyPrivate {
public:
    using QVMessageBodyPrivate::QVMessageBodyPrivate;

    // The local flag is unused because a location has no members that exist only on this device.
    void encodeBody(QVJsonWriter& writer, bool) override {
        auto* body = static_cast<QVLocationMessageBody*>(mBody);
        json::writeString(writer, ATTR_TYPE, ATTR_TYPE_LOCATION);
        json::writeString(writer, ATTR_ADDR, body->address());
        writer.Key(ATTR_LAT);
        // Written as a double so that 52 becomes 52.0; readDouble would not take a plain integer
        // back.
        writer.Double(body->latitude());
        writer.Key(ATTR_LNG);
        writer.Double(body->longitude());
    }

    void decodeValue(const rapidjson::Value& object) override {
        auto* body = static_cast<QVLocationMessageBody*>(mBody);
        double latitude = 0, longitude = 0;
        // Both coordinates are read before anything is set, so a document lacking either one
        // leaves the whole body unchanged, address included.
        if (!json::readDouble(object, ATTR_LAT, latitude) || !json::readDouble(object, ATTR_LNG, longitude)) return;
        std::string address;
        // The result is ignored on purpose: without an address member the string stays empty and
        // replaces the body's earlier address.
        json::readString(object, ATTR_ADDR, address);
        body->setLatitude(latitude);
        body->setLongitude(longitude);
        body->setAddress(address);
    }
};

}  // namespace

QVLocationMessageBody::QVLocationMessageBody() : QVMessageBody(LOCATION) {
    setCodec(std::make_unique<QVLocationMessageBodyPrivate>(this));
}

QVLocationMessageBody::QVLocationMessageBody(const double& latitude, const double& longitude,
                                             const std::string& address)
    : QVMessageBody(LOCATION), mLatitude(latitude), mLongitude(longitude), mAddress(address) {
    setCodec(std::make_unique<QVLocationMessageBodyPrivate>(this));
}

double QVLocationMessageBody::latitude() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mLatitude;
}

void QVLocationMessageBody::setLatitude(double latitude) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mLatitude = latitude;
}

double QVLocationMessageBody::longitude() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mLongitude;
}

void QVLocationMessageBody::setLongitude(double longitude) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mLongitude = longitude;
}

std::string QVLocationMessageBody::address() const {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    return mAddress;
}

void QVLocationMessageBody::setAddress(const std::string& address) {
    QVFieldGuard<std::mutex> g(mLock, mUnshared);
    mAddress = address;
}

}  // namespace quorvel
