#pragma once
// Reader of the chat link's byte stream: collects received bytes, cuts out complete frames,
// inflates and deciphers their payloads and hands the typed bodies to a CommandHandler.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/commandhandler.h"
#include "protocol/logsink.h"

namespace quorvel::protocol {

class CompressionBase;
class CryptoHandler;

// Used by one thread, the session's receive worker; only close() may be called from elsewhere.
//
// A frame that cannot be used (envelope that does not parse or has no command, failed inflate,
// failed decipher, announced length over kMaxFrameLength, more items or queues than their caps in
// frameconstants.h) is reported once through
// handleParseFailure, which ends the link: the frame is dropped, nothing still buffered is handled
// and later bytes are ignored until cleanup() starts a new link.
class Parser {
public:
    Parser(CommandHandler* handler, LogSink& log);
    virtual ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Appends the bytes, then handles every complete frame in arrival order. Returns false (no
    // complete frame is left).
    bool feed(const std::string& bytes, CompressionBase* compressor, CryptoHandler* crypto);
    // Handles the complete frames already in the buffer.
    bool parse(CompressionBase* compressor, CryptoHandler* crypto);
    // Empties the buffer and starts a new link; called at every new connection before the login.
    void cleanup();
    // Whether the buffer starts with a complete frame. Logs a warning for a partial frame.
    bool isEnough() const;

    // The link has ended: frames still buffered are not handled, bytes fed later are dropped,
    // until cleanup(). Safe from any thread, also from inside a handler call.
    void close();
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }

    // Bytes received and not yet consumed.
    size_t bufferedBytes() const { return buffer_.size() - start_; }

private:
    enum class Outcome { Dispatched, Failed };

    // Length announced by the frame at the front; false with fewer than the prefix bytes.
    bool frontLength(uint32_t& length) const;
    Outcome handleFrame(std::string_view bytes, CompressionBase* compressor, CryptoHandler* crypto);
    void fail(const char* message, ConnectionError error);
    void dropBuffer();

    std::string buffer_;
    size_t start_ = 0;  // bytes before it are consumed; compacted once per parse()
    CommandHandler* handler_;
    LogSink& log_;
    std::atomic<bool> closed_{false};
};

}  // namespace quorvel::protocol
