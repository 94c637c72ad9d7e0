#pragma once
// Test hook: writes the datagrams a connection sends and receives (through its datagram tap) to a
// pcap file, each wrapped in a made-up IPv4/UDP header (127.0.0.1:local <-> 127.0.0.2:remote), so
// that a dissector reads them without capture privileges. STUN stays inside libnice and is not
// seen here; DTLS, SRTP and SRTCP are. Nothing of it is exported from the product library.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::engine {

class PcapTap {
public:
    // Creates (or truncates) `path` with mode 0600; null when it cannot be written.
    static std::shared_ptr<PcapTap> open(const std::string& path, uint16_t localPort = 50000,
                                         uint16_t remotePort = 50001);
    ~PcapTap();
    PcapTap(const PcapTap&) = delete;
    PcapTap& operator=(const PcapTap&) = delete;

    // One datagram; thread-safe. Datagrams over 65,507 bytes are not written.
    void write(bool outgoing, const std::vector<uint8_t>& datagram);
    size_t records() const;

private:
    PcapTap() = default;
    mutable std::mutex mutex_;
    FILE* file_ = nullptr;
    uint16_t localPort_ = 0;
    uint16_t remotePort_ = 0;
    size_t records_ = 0;
    uint16_t ipId_ = 0;
};

}  // namespace quorvel::engine
