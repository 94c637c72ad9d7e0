#pragma once
// The options' automatic-login observer, as the library and its tests reach it (not installed).

#include <functional>

#include "api/QVOptions.h"

namespace qvsdk {

class QVOptionsSeam {
public:
    static void setAutoLoginObserver(QVOptions& options, std::function<void(bool)> observer) {
        options.setAutoLoginObserver(std::move(observer));
    }
};

}  // namespace qvsdk
