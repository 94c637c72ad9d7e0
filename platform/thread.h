#pragma once
#include <string>

namespace quorvel::platform {

// Linux keeps at most 15 bytes of a thread name.
constexpr size_t kThreadNameMax = 15;

// Names the calling thread with the first 15 bytes of `name`; an empty name changes nothing.
void setCurrentThreadName(const std::string& name);

// The name of the calling thread as the system holds it.
std::string currentThreadName();

}  // namespace quorvel::platform
