#pragma once
// Small exported C utilities of the RTC layer. The library itself calls only get_timestamp_ms;
// the others are for embedders (nothing in the library opens a socket on all local addresses).

#include <cstdint>
#include <cstdio>

#include "include/lumatrine/media.h"

// (Declared in the public C header.)
