#pragma once
// Device and interface orientations for the camera and the views, from settable providers (a
// headless system has no sensor or status bar; tests and embedders set them).
//
// Numbers: 0 not determined, 1 portrait, 2 portrait upside down, 3 landscape left, 4 landscape
// right, 5 face up, 6 face down (device); the interface orientation uses 1 to 4.

#include <cstdint>
#include <functional>

namespace quorvel::media {

class Orientation {
public:
    static void setDeviceOrientationProvider(std::function<int()> provider);
    static void setInterfaceOrientationProvider(std::function<int()> provider);
    // Portrait (1) without a provider.
    static int deviceOrientation();
    static int interfaceOrientation();

    // Listeners of device orientation changes (the camera); a token removes one.
    static uint64_t addDeviceOrientationListener(std::function<void()> listener);
    static void removeDeviceOrientationListener(uint64_t token);
    // Tells every listener that the device orientation changed.
    static void postDeviceOrientationChange();
};

}  // namespace quorvel::media
