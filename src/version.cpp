// Version symbols of the shared library.
#include <lumatrine/version.h>

const double LumatrineVersionNumber = 1.0;
const unsigned char LumatrineVersionString[] = "Lumatrine " LUMATRINE_VERSION_STRING;
