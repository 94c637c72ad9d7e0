#pragma once
// Small exported C utilities of the RTC layer. The library itself calls only get_timestamp_ms;
// the others are for embedders (nothing in the library opens a socket on all local addresses).

#include <cstdint>
#include <cstdio>

#include "include/lumatrine/export.h"

extern "C" {

// Wall-clock milliseconds since 1970 (from the media clock).
QV_EXPORT int64_t get_timestamp_ms(void);

// An IPv4 UDP socket bound to every local address and the port's low 16 bits; -1 on failure.
QV_EXPORT int32_t create_udp_socket(int32_t port);

// Reads one record {tag: 4 bytes LE, length: 4 bytes LE signed, value} from `file` into `buffer`.
// 0 on success (length and tag written); -11 short tag, -12 short length, -1000 a length that is
// negative, larger than `capacity` or larger than what is left of the file, -13 short value.
// The out parameters are written only on success.
QV_EXPORT int32_t read_tlv(FILE* file, void* buffer, int32_t capacity, int32_t* length_out, int32_t* tag_out);

// A rate-limited percentage meter; the caller sets `interval` and zeroes the rest first.
typedef struct avrpercent_st {
    double percent;
    int64_t interval;
    int64_t last_value;
    int64_t last_total;
    int64_t last_time;
} avrpercent_st;

QV_EXPORT double avrpercent_update(avrpercent_st* state, int64_t value, int64_t total);
}
