#pragma once
// Helpers of the item tests.

#include <string>

#include "redud.pb.h"

namespace quorvel::protocol::testing {

// A wire item of namespace `ns` as it arrives, carrying `payload`.
inline quorvel::pb::Meta receivedMeta(int ns, const std::string& payload) {
    quorvel::pb::Meta meta;
    meta.set_ns(static_cast<quorvel::pb::Meta_NameSpace>(ns));
    meta.set_payload(payload);
    return meta;
}

}  // namespace quorvel::protocol::testing
