#pragma once
// The audio of peer connections.
//
// `AudioState`: one voice engine and one audio device shared by every connection of a factory.
// The device is set up (audio session, voice processing) and its 10 ms audio thread started when
// the first channel starts, and stopped when the last one stops. Each channel start runs the
// voice engine's option step, so settings changed in the store take effect with the next call.
//
// `AudioChannel`: the audio of one connection. The send side packs each Opus frame of the
// transmit mixer into one RTP packet (the SSRC and payload type negotiated, sequence numbers from
// a random start, the marker on the first packet) and hands it to the connection; the receive
// side takes the remote source's RTP packets of the negotiated payload type into a receive stream
// that the output mixer plays.
//
// RTCP: about once a second (the first 100 ms after the start) the channel writes one compound:
// a sender report while it sends (else a receiver report), with a report block about the remote
// source once packets came from it, and SDES with the CNAME. Received compounds give the last
// sender report of the remote source (for the report block's LSR/DLSR) and the remote's report
// block about our SSRC.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/pcextensions.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/audio/playoutrecorder.h"
#include "engine/audio/voiceengine.h"
#include "engine/rtcp/rtcppacket.h"
#include "engine/rtcp/receivestatistics.h"
#include "engine/rtp/rtppacket.h"
#include "engine/stats/streamcounters.h"

namespace quorvel::engine {

class AudioState {
public:
    // A null device gets a silent fake device.
    explicit AudioState(std::shared_ptr<FakeAudioDevice> device);
    ~AudioState();
    AudioState(const AudioState&) = delete;
    AudioState& operator=(const AudioState&) = delete;

    VoiceEngine& engine() { return *engine_; }
    FakeAudioDevice& device() { return *device_; }
    // False (logged) when the device could not be set up; the channel then carries no audio.
    bool channelStarted();
    void channelStopped();
    size_t activeChannels() const;

    // Recording of everything played out: the output mixer's 16 kHz mono copy goes into
    // "<Doc-Dir>/voe_…_playout.wav" (the voice engine's address in the name). One at a time;
    // the stop gives the finished file's path, or empty text.
    bool startRecordPlayout();
    std::string stopRecordPlayout();
    PlayoutRecorder& playoutRecorder() { return *recorder_; }

private:
    std::mutex recordMutex_;  // start and stop one at a time (never taken by the audio thread)
    std::unique_ptr<PlayoutRecorder> recorder_;
    int recordingSink_ = 0;
    mutable std::mutex mutex_;
    std::unique_ptr<VoiceEngine> engine_;
    std::shared_ptr<FakeAudioDevice> device_;
    bool deviceReady_ = false;
    size_t channels_ = 0;
};

struct AudioChannelParameters {
    bool send = false;
    uint32_t sendSsrc = 0;
    int sendPayloadType = -1;
    // What the receiver asked for in its format parameters (in-band FEC, DTX).
    OpusFormat sendFormat;
    bool receive = false;
    // The remote source's SSRC when its description names one.
    std::optional<uint32_t> receiveSsrc;
    int receivePayloadType = -1;
    // Whether the local and the remote track are enabled now (asked on the audio thread; empty:
    // always).
    std::function<bool()> sendEnabled;
    std::function<bool()> playEnabled;
    // The CNAME our SDES carries (the local description's).
    std::string cname;
    // The sync label of the remote description's audio streams, handed to the receive side when
    // the first packet of its source arrives (may be null).
    std::shared_ptr<DefaultAudioReceive> defaultReceive;
};

class AudioChannel {
public:
    // Called on the audio thread with each packet to send. It must not own the connection: the
    // last reference of a connection must never go on the audio thread.
    using SendRtp = std::function<void(std::vector<uint8_t> packet)>;

    static std::shared_ptr<AudioChannel> create(std::shared_ptr<AudioState> state, SendRtp sendRtp);
    ~AudioChannel();

    // Starts sending and receiving as negotiated; false when nothing could start.
    bool start(const AudioChannelParameters& parameters);
    void stop();
    bool started() const { return started_.load(); }

    // One RTP packet of the remote audio source (network thread).
    void onRtp(const RtpPacket& packet);
    // One received RTCP compound (network thread).
    void onRtcp(const uint8_t* data, size_t size);
    // The compound to send now, or empty when none is due (`nowMs` steady, `wallMs` since 1970).
    std::vector<uint8_t> rtcpDue(int64_t nowMs, int64_t wallMs);

    // RTCP as seen so far.
    struct RtcpState {
        uint64_t compoundsSent = 0;
        uint64_t compoundsReceived = 0;
        uint64_t senderReportsReceived = 0;       // from the remote source
        std::optional<RtcpReportBlock> aboutUs;  // the remote's last report block about our SSRC
        std::optional<ReceiveCounters> received;  // what we counted of the remote source
    };
    RtcpState rtcpState() const;

    // Null before start or without a receive side.
    std::shared_ptr<AudioReceiveStream> receiveStream() const;
    std::shared_ptr<AudioSendStream> sendStream() const;
    uint64_t packetsSent() const;
    uint64_t packetsReceived() const { return packetsReceived_.load(); }
    // Packets of the remote source with another payload type (dropped).
    uint64_t wrongPayloadType() const { return wrongPayloadType_.load(); }
    // The receive side plays one source: the first SSRC heard with the negotiated payload type,
    // whether or not the description named it (a server may send its mix under an SSRC of its
    // own). Packets of other SSRCs are counted and dropped.
    std::optional<uint32_t> receivedSsrc() const;
    uint64_t otherSourcePackets() const { return otherSource_.load(); }
    // The sync label the receive side took with its source (empty before, or without one).
    std::string syncLabel() const;

    // The contributing sources named by the received packets lately (added to `levels`, entries
    // already there stay; -1 where a source's level is unknown) and the received stream's speech
    // level (0 without a receive side).
    void incomingSources(AudioLevels* levels, int32_t* level) const;
    // The send maximum (bit/s; none: the default rate): the encoder's rate is the default held
    // under it, and never below what Opus can code. Kept for a send stream started later.
    void setMaxSendBitrate(std::optional<int64_t> bps);
    // The counters of the statistics (nullopt without that side); track ids are the caller's.
    std::optional<SendStreamCounters> sendCounters() const;
    std::optional<ReceiveStreamCounters> receiveCounters() const;

private:
    // What the send stream's packet sink holds (never the channel itself).
    struct Sender;
    AudioChannel(std::shared_ptr<AudioState> state, SendRtp sendRtp);

    std::shared_ptr<AudioState> state_;
    std::shared_ptr<Sender> sender_;
    mutable std::mutex mutex_;
    AudioChannelParameters parameters_;
    std::shared_ptr<AudioSendStream> send_;
    std::shared_ptr<AudioReceiveStream> receive_;
    std::atomic<bool> started_{false};
    bool countedInState_ = false;
    std::atomic<uint64_t> packetsReceived_{0};
    std::atomic<uint64_t> wrongPayloadType_{0};
    std::atomic<uint64_t> otherSource_{0};
    std::optional<uint32_t> receivedSsrc_;  // under mutex_
    std::string syncLabel_;
    // RTCP (under mutex_).
    std::unique_ptr<ReceiveStatistics> receiveStats_;
    int64_t startedMs_ = 0;
    int64_t nextRtcpMs_ = 0;
    uint32_t lastSrNtpMiddle_ = 0;
    int64_t lastSrArrivalMs_ = 0;
    int64_t rttMs_ = -1;  // from the remote's last report block about us
    std::optional<int64_t> maxSendBps_;
    RtcpState rtcp_;
    mutable ContributingSources csrcs_;
};

}  // namespace quorvel::engine
