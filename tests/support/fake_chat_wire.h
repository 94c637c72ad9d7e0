#pragma once
// The fake chat server's framing and cipher code: the server-side codec it shares with the local
// server (tools/localserver/serverwire.h).

#include "tools/localserver/serverwire.h"

namespace quorvel::test {
namespace fakewire = quorvel::localserver::wire;
}  // namespace quorvel::test
