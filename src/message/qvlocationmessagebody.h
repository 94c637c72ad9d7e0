#pragma once
// A location: coordinates and an address text.

#include <string>

#include "src/message/qvmessagebody.h"

namespace quorvel {

class QVLocationMessageBody : public QVMessageBody {
public:
    // Coordinates of a location that has none.
    static constexpr double kNoCoordinate = -999.0;

    QVLocationMessageBody();
    QVLocationMessageBody(const double& latitude, const double& longitude, const std::string& address);

    double latitude() const;
    void setLatitude(double latitude);
    double longitude() const;
    void setLongitude(double longitude);
    std::string address() const;
    void setAddress(const std::string& address);

private:
    double mLatitude = kNoCoordinate;
    double mLongitude = kNoCoordinate;
    std::string mAddress;
};

}  // namespace quorvel
