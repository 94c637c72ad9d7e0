#pragma once
// The push options' exchange with the core's push record (inside the library and its tests, not
// installed).

#include <memory>

#include "api/QVPushOptions.h"

namespace qvsdk {

class QVPushOptionsSeam {
public:
    // Copies the core record in (nothing without one). The record's ignored groups replace the
    // kept list when they are not empty, or always with `replaceIgnoredGroupIds` (a full answer
    // of the server, where an empty list means that no group is ignored any more).
    static void updateWithCorePtr(QVPushOptions& options, const std::shared_ptr<quorvel::QVPushConfigs>& configs,
                                  bool replaceIgnoredGroupIds = false) {
        options.updateWithCorePtr(configs, replaceIgnoredGroupIds);
    }
    // A new core record of the options' values; the ignored groups are left out.
    static std::shared_ptr<quorvel::QVPushConfigs> toCorePtrWithoutIgnoredGroupIds(const QVPushOptions& options) {
        return options.toCorePtrWithoutIgnoredGroupIds();
    }
};

}  // namespace qvsdk
