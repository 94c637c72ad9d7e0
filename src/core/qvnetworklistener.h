#pragma once
// Network changes as the application layer sees them, passed into the core.

namespace quorvel {

class QVNetworkListener {
public:
    enum QVNetworkType : int {
        NETWORK_NONE = 0,
        NETWORK_CABLE = 1,
        NETWORK_WIFI = 2,
        NETWORK_MOBILE = 3,
    };

    virtual ~QVNetworkListener() = default;
    // The network became available, changed or went away; `changed` asks for a reconnect even
    // when the connection looks alive.
    virtual void onNetworkChanged(QVNetworkType type, bool changed) = 0;
};

}  // namespace quorvel
