/*
 * Turns a core device record into the object the application sees: the factory keeps the record
 * and converts its three texts once, so the getters return the object's own strings and never
 * reread the record.
 */
#include "api/QVDeviceConfig.h"

#include "api/Helper/Util/QVStringUtil.h"
#include "src/core/qvconfigmanager.h"

std::shared_ptr<QVDeviceConfig> QVDeviceConfig::initWithCorePtr(std::shared_ptr<quorvel::QVDeviceInfo> device) {
    auto config = std::shared_ptr<QVDeviceConfig>(new QVDeviceConfig());
    config->_device = std::move(device);
    if (config->_device) {
        config->_resource = QVStringUtil::stdToNSString(config->_device->resource);
        config->_deviceUUID = QVStringUtil::stdToNSString(config->_device->deviceUUID);
        config->_deviceName = QVStringUtil::stdToNSString(config->_device->deviceName);
    }
    return config;
}
