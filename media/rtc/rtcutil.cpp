/*
 * Exports small C helpers that do not depend on each other, apart from the percentage reading the
 * millisecond clock. The record reader decodes an 8-byte header of tag and length, then checks the
 * length against the caller's buffer and the rest of the file before it reads the value. The
 * percentage keeps its state in the caller's struct between calls.
 */
#include "media/rtc/rtcutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/base/mediaclock.h"

namespace {

uint32_t readLe32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// Bytes left between the stream's position and the end of its file; -1 when unknown (a pipe).
int64_t bytesLeft(FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    long pos = std::ftell(file);
    if (pos < 0) return -1;
    return static_cast<int64_t>(st.st_size) - pos;
}

}  // namespace

extern "C" {

int64_t get_timestamp_ms(void) { return quorvel::engine::MediaClock::wallMs(); }

// The caller owns the returned descriptor and has to close it. Only the low 16 bits of the port
// count, and port 0 lets the system choose one.
int32_t create_udp_socket(int32_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int32_t read_tlv(FILE* file, void* buffer, int32_t capacity, int32_t* length_out, int32_t* tag_out) {
    if (!file) return -11;
    unsigned char head[4];
    if (std::fread(head, 1, 4, file) != 4) return -11;
    uint32_t tag = readLe32(head);
    if (std::fread(head, 1, 4, file) != 4) return -12;
    auto length = static_cast<int32_t>(readLe32(head));
    // A stored length of 0x80000000 or more turns negative in the cast above, so it is refused
    // here too.
    if (length < 0 || length > capacity) return -1000;
    // A length beyond the end of the file is refused before anything is read for it.
    int64_t left = bytesLeft(file);
    if (left >= 0 && length > left) return -1000;
    if (length > 0) {
        if (!buffer) return -1000;
        if (std::fread(buffer, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) return -13;
    }
    if (length_out) *length_out = length;
    if (tag_out) *tag_out = static_cast<int32_t>(tag);
    return 0;
}

double avrpercent_update(avrpercent_st* s, int64_t value, int64_t total) {
    if (!s) return 0;
    int64_t now = get_timestamp_ms();
    if (s->last_time == 0) {
        s->last_value = value;
        s->last_total = total;
        s->last_time = now;
    }
    if (now - s->last_time < s->interval) return s->percent;
    // With a baseline of 100 of 1000 and a new reading of 150 of 1200, this gives 50 * 100 / 200 =
    // 25. A total that has not grown keeps the old percentage, which also avoids dividing by zero.
    if (total - s->last_total >= 1) {
        s->percent = static_cast<double>(value - s->last_value) * 100.0 / static_cast<double>(total - s->last_total);
    }
    s->last_value = value;
    s->last_total = total;
    s->last_time = now;
    return s->percent;
}

}  // extern "C"
