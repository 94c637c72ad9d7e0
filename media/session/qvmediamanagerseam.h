#pragma once
// Test-only hooks of the media manager (not installed).

#include <functional>
#include <string>

namespace quorvel::mediasession {

// Closes every session, connection and timer of the singleton on its work queue, waits for that,
// and forgets it: the next sharedManager() makes a new one. Never call it on the work queue.
void resetSharedManagerForTesting();
// Replaces the check "the host has only a loopback interface" (null restores it).
void setOnlyLoopbackProbeForTesting(std::function<bool()> probe);
// The folder of pictures taken for a remote camera control (empty restores the default).
void setRemotePictureDirectoryForTesting(std::string directory);

}  // namespace quorvel::mediasession
