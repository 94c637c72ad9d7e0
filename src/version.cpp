// Version symbols of the shared library.
#include "include/lumatrine/export.h"

extern "C" {
QV_EXPORT extern const double LumatrineVersionNumber;
QV_EXPORT extern const unsigned char LumatrineVersionString[];
}

const double LumatrineVersionNumber = 1.0;
const unsigned char LumatrineVersionString[] = "Lumatrine " LUMATRINE_VERSION_TEXT;
