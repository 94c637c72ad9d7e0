#pragma once
// The test API of the transport's impairment shim (engine/pc/impairment.h): the only way a
// connection gets one. Tests link the engine's static libraries and call these directly; the
// shared library neither installs this header nor exports these functions (hidden visibility,
// and the export list names nothing of the engine's namespace).

#include <memory>
#include <optional>

#include "engine/pc/impairment.h"

#define LUMATRINE_IMPAIRMENT_INTERNAL __attribute__((visibility("hidden")))

namespace quorvel::engine {

class PeerConnection;

namespace impairment_testing {

// Impairs one direction of `pc`'s datagrams (a connection of the real engine's factory) from now
// on; nullopt lets that direction pass clean again (datagrams already held still leave at their
// times). The first call installs the connection's shim. False for another kind of connection
// or one that is closed.
LUMATRINE_IMPAIRMENT_INTERNAL bool setImpairment(const std::shared_ptr<PeerConnection>& pc, ImpairmentDirection direction,
                                                 std::optional<ImpairmentConfig> config);
// Whether `pc` carries a shim (only setImpairment installs one).
LUMATRINE_IMPAIRMENT_INTERNAL bool hasImpairment(const std::shared_ptr<PeerConnection>& pc);
// The counters of one direction (zero without a shim).
LUMATRINE_IMPAIRMENT_INTERNAL ImpairmentCounters impairmentCounters(const std::shared_ptr<PeerConnection>& pc,
                                                                    ImpairmentDirection direction);

}  // namespace impairment_testing
}  // namespace quorvel::engine
