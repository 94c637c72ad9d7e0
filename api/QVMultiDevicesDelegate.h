#pragma once
// What the user did on another of the user's logged-in devices. Every operation is optional
// and runs on the queue the delegate was added with. The event codes are those of the contact
// and group managers.

#include <cstdint>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"

class QV_EXPORT QVMultiDevicesDelegate {
public:
    virtual ~QVMultiDevicesDelegate() = default;

    virtual void multiDevicesContactEventDidReceive(int64_t event, const std::string& username, const std::string& ext) {
        (void)event;
        (void)username;
        (void)ext;
    }
    virtual void multiDevicesGroupEventDidReceive(int64_t event, const std::string& groupId,
                                                  const std::vector<std::string>& ext) {
        (void)event;
        (void)groupId;
        (void)ext;
    }
};
