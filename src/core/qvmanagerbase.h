#pragma once
// Life cycle of every core manager: onInit after each successful login,
// onDestroy at each logout.

class QVManagerBase {
public:
    virtual void onInit() = 0;
    virtual void onDestroy() = 0;
    virtual ~QVManagerBase() = default;
};
