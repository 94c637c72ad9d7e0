#pragma once

#include <memory>

#include "include/lumatrine/export.h"

class QVCallOptions;

// What the client object hands out as its call manager.
class QV_EXPORT IQVCallManager {
public:
    virtual ~IQVCallManager() = default;
    // The current call options (default options are made on first use).
    virtual std::shared_ptr<QVCallOptions> getCallOptions() { return nullptr; }
};
