#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "media/rtc/orientation.h"

namespace quorvel::media {
namespace {

// The listener a test left registered when the process began to exit (0: none).
std::atomic<uint64_t> gListenerAtExit{0};

// What the RTC work queue does while the process exits (a hang-up removes its capturer's
// listener): it runs after the static destructors of the program, since it was registered before
// any static object was made.
void removeListenerAfterTheStatics() {
    const uint64_t token = gListenerAtExit.exchange(0);
    if (token == 0) return;
    Orientation::removeDeviceOrientationListener(token);
    static bool heard = false;
    const uint64_t again = Orientation::addDeviceOrientationListener([] { heard = true; });
    Orientation::postDeviceOrientationChange();
    Orientation::removeDeviceOrientationListener(again);
    if (!heard) std::_Exit(3);
}

__attribute__((constructor(101))) void registerExitWork() { std::atexit(removeListenerAfterTheStatics); }

TEST(OrientationDeathTest, ListenersOutliveTheStaticDestructorsAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gListenerAtExit = Orientation::addDeviceOrientationListener([] {});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::media
