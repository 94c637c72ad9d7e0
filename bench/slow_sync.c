/* A slow disk for the benchmarks: preloaded into a benchmark program, it makes every fsync and
 * fdatasync of the process take LUMATRINE_SLOW_SYNC_MS (default 300) milliseconds longer.
 *
 *   cc -shared -fPIC -O2 -o build/slow_sync.so bench/slow_sync.c -ldl
 *   LD_PRELOAD=$PWD/build/slow_sync.so build/bench/wal_burst_bench
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void pause_for_sync(void) {
    const char* text = getenv("LUMATRINE_SLOW_SYNC_MS");
    const long ms = text ? atol(text) : 300;
    struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

int fdatasync(int fd) {
    static int (*real)(int) = 0;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    pause_for_sync();
    return real(fd);
}

int fsync(int fd) {
    static int (*real)(int) = 0;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    pause_for_sync();
    return real(fd);
}
