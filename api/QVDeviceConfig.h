#pragma once
// One logged-in device of the account, as the server lists it.

#include <memory>
#include <string>

#include "include/lumatrine/export.h"

namespace quorvel {
struct QVDeviceInfo;
}
namespace qvsdk {
class QVDeviceConfigSeam;
}

class QV_EXPORT QVDeviceConfig {
public:
    // Empty when the core text is empty or not UTF-8.
    const std::string& resource() const { return _resource; }
    const std::string& deviceUUID() const { return _deviceUUID; }
    const std::string& deviceName() const { return _deviceName; }

private:
    // Made by the library over the server's records (qvsdk::QVDeviceConfigSeam): reads the
    // three texts of the core record at once; a null record gives empty texts.
    friend class qvsdk::QVDeviceConfigSeam;
    static std::shared_ptr<QVDeviceConfig> initWithCorePtr(std::shared_ptr<quorvel::QVDeviceInfo> device);

    std::shared_ptr<quorvel::QVDeviceInfo> _device;
    std::string _resource;
    std::string _deviceUUID;
    std::string _deviceName;
};
