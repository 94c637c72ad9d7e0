/*
 * Writes a pcap file in which each datagram is one record behind a built IPv4 and UDP header.
 * open() creates the file and writes the file header, write() appends whole records under the
 * mutex, and the destructor closes the file. The pcap fields are little-endian while the packet
 * headers are in network order, hence the two put helpers.
 */
#include "engine/pc/pcaptap.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvel::engine {

namespace {

// Records of this link type start at the IP header, with no link-layer header in front.
constexpr uint32_t kLinkTypeIpv4 = 228;

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void putLe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::shared_ptr<PcapTap> PcapTap::open(const std::string& path, uint16_t localPort, uint16_t remotePort) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // On success the stream owns the descriptor; on failure it must be closed by hand.
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<PcapTap> tap(new PcapTap());
    // From here the destructor closes the file, which covers the early return below.
    tap->file_ = f;
    tap->localPort_ = localPort;
    tap->remotePort_ = remotePort;
    std::vector<uint8_t> header;
    putLe32(header, 0xa1b2c3d4);  // microsecond timestamps, little-endian file
    header.insert(header.end(), {2, 0, 4, 0});  // version 2.4
    putLe32(header, 0);  // zone
    putLe32(header, 0);  // accuracy
    putLe32(header, 65535);
    putLe32(header, kLinkTypeIpv4);
    if (fwrite(header.data(), 1, header.size(), f) != header.size()) return nullptr;
    fflush(f);
    return tap;
}

PcapTap::~PcapTap() {
    if (file_) fclose(file_);
}

void PcapTap::write(bool outgoing, const std::vector<uint8_t>& datagram) {
    // 65,507 bytes plus 8 of UDP and 20 of IP make 65,535, the most the 16-bit length fields can
    // hold.
    if (datagram.size() > 65507) return;
    uint16_t udpLength = static_cast<uint16_t>(8 + datagram.size());
    uint16_t ipLength = static_cast<uint16_t>(20 + udpLength);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    std::vector<uint8_t> r;
    r.reserve(16 + ipLength);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    putLe32(r, static_cast<uint32_t>(tv.tv_sec));
    putLe32(r, static_cast<uint32_t>(tv.tv_usec));
    // Captured and original length are equal because nothing is cut off.
    putLe32(r, ipLength);
    putLe32(r, ipLength);
    size_t ip = r.size();
    const uint8_t local[4] = {127, 0, 0, 1};
    const uint8_t remote[4] = {127, 0, 0, 2};
    r.insert(r.end(), {0x45, 0});
    put16(r, ipLength);
    put16(r, ++ipId_);
    r.insert(r.end(), {0x40, 0, 64, 17, 0, 0});  // don't fragment, TTL 64, UDP, checksum below
    r.insert(r.end(), outgoing ? local : remote, (outgoing ? local : remote) + 4);
    r.insert(r.end(), outgoing ? remote : local, (outgoing ? remote : local) + 4);
    uint32_t sum = 0;
    // Sums the ten 16-bit header words while the checksum field is still zero; the carries are
    // then folded back in, so 0x1fffe becomes 0xffff.
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(r[ip + i] << 8 | r[ip + i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t checksum = static_cast<uint16_t>(~sum);
    r[ip + 10] = static_cast<uint8_t>(checksum >> 8);
    r[ip + 11] = static_cast<uint8_t>(checksum);
    put16(r, outgoing ? localPort_ : remotePort_);
    put16(r, outgoing ? remotePort_ : localPort_);
    put16(r, udpLength);
    put16(r, 0);  // no UDP checksum
    r.insert(r.end(), datagram.begin(), datagram.end());
    if (fwrite(r.data(), 1, r.size(), file_) == r.size()) ++records_;
    // Flushed per record, so the file can be read while the connection still runs.
    fflush(file_);
}

size_t PcapTap::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

}  // namespace quorvel::engine
