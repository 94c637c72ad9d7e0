#pragma once
// Device objects over the server's device records (inside the library and its tests, not
// installed).

#include <memory>

#include "api/QVDeviceConfig.h"

namespace qvsdk {

class QVDeviceConfigSeam {
public:
    // Reads the three texts of the core record at once; a null record gives empty texts.
    static std::shared_ptr<QVDeviceConfig> initWithCorePtr(std::shared_ptr<quorvel::QVDeviceInfo> device) {
        return QVDeviceConfig::initWithCorePtr(std::move(device));
    }
};

}  // namespace qvsdk
