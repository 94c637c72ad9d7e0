// The program the start-up benchmark runs: it starts and ends. Built twice: linked to
// libLumatrine.so (LUMATRINE_STARTUP_LINKED), and alone as the raw floor.

#ifdef LUMATRINE_STARTUP_LINKED
#include "api/QVClient.h"
#endif

int main(int argc, char**) {
#ifdef LUMATRINE_STARTUP_LINKED
    // Referenced, so that the library is loaded with the program, but never called: only what
    // the start of any program that links the library costs is measured.
    if (argc > 1000) return QVClient::sharedClient() ? 1 : 0;
#endif
    return argc > 1000 ? 1 : 0;
}
