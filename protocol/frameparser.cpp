/*
 * Cuts the received byte stream into length-prefixed frames and hands each decoded body to the
 * command handler. feed() appends bytes, and parse() takes every complete frame off the front,
 * leaving a partial one for the next call. handleFrame() reads the envelope, inflates and
 * deciphers the payload as needed, and dispatches on the command. The closed flag ties it
 * together: once it is set, by close() or by a failure reported to the handler, buffered and new
 * bytes are dropped until cleanup() clears it.
 */
#include "protocol/frameparser.h"

#include <cstdint>
#include <string>

#include "protocol/compression.h"
#include "protocol/cryptohandler.h"
#include "protocol/frameconstants.h"
#include "protocol/provision.h"
#include "protocol/redud.h"
#include "protocol/syncitems.h"

namespace quorvel::protocol {

Parser::Parser(CommandHandler* handler, LogSink& log) : handler_(handler), log_(log) {}

Parser::~Parser() = default;

// Reads the big-endian length at start_ without consuming it; the bytes 00 00 01 2C give 300. The
// unsigned char view keeps bytes above 7F from being sign-extended. False means fewer than four
// unread bytes, and `length` is then untouched.
bool Parser::frontLength(uint32_t& length) const {
    if (buffer_.size() - start_ < kFrameLengthPrefixSize) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    length = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
             (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    return true;
}

bool Parser::isEnough() const {
    uint32_t length = 0;
    if (!frontLength(length)) return false;
    const size_t available = buffer_.size() - start_;
    // The prefix is subtracted from the available bytes, not added to the length, so a huge length
    // cannot wrap around. frontLength() has already ensured at least four bytes. A length of 300
    // needs 304 bytes in all.
    if (length <= available - kFrameLengthPrefixSize) return true;
    if (length <= kMaxFrameLength && log_.hears(LogLevelWarning, LogAreaSession)) {
        log_.log(LogLevelWarning, LogAreaSession,
                 "Parser::isEnough() current length: " + std::to_string(available) +
                     " expect lenght: " + std::to_string(length));
    }
    return false;
}

bool Parser::feed(const std::string& bytes, CompressionBase* compressor, CryptoHandler* crypto) {
    if (isClosed()) {
        dropBuffer();
        return false;
    }
    buffer_.append(bytes);
    return parse(compressor, crypto);
}

bool Parser::parse(CompressionBase* compressor, CryptoHandler* crypto) {
    for (;;) {
        // Tested before each frame, so when a handler closes the link, the remaining frames of the
        // same read are discarded, not dispatched.
        if (isClosed()) {
            dropBuffer();
            return false;
        }
        uint32_t length = 0;
        if (frontLength(length) && length > kMaxFrameLength) {
            // Never buffer toward an announced length past the cap: the stream cannot be trusted
            // to resynchronise, so the link ends here.
            if (handler_) {
                log_.log(LogLevelError, LogAreaSession,
                         "Parse: frame length " + std::to_string(length) + " over limit " +
                             std::to_string(kMaxFrameLength));
                handler_->handleParseFailure(ConnNetworkIssue);
            }
            closed_.store(true, std::memory_order_release);
            dropBuffer();
            return false;
        }
        if (!isEnough()) break;
        // Handlers may close the link but never feed it, so the buffer stays put while the
        // frame is read in place.
        const std::string_view frame(buffer_.data() + start_ + kFrameLengthPrefixSize, length);
        // The frame counts as consumed before it is handled, whatever the outcome. start_ only
        // moves forward here, and the bytes themselves stay until the erase after the loop.
        start_ += kFrameLengthPrefixSize + length;
        // The handler has already been told by fail(). Setting the flag makes the next pass of the
        // loop drop the rest of the buffer.
        if (handleFrame(frame, compressor, crypto) == Outcome::Failed && handler_) {
            closed_.store(true, std::memory_order_release);
        }
    }
    // Consumed bytes leave the buffer once per call, so a read holding many frames costs no more
    // than its size.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return false;
}

Parser::Outcome Parser::handleFrame(std::string_view bytes, CompressionBase* compressor, CryptoHandler* crypto) {
    REdud envelope(bytes);
    const int command = envelope.command();
    if (command == -1) {
        fail("Parse: decompress fail", ConnNetworkIssue);
        return Outcome::Failed;
    }

    std::string inflated;
    // Points at the newest form of the payload: the envelope's own, then `inflated`, then
    // `deciphered`. All three outlive the dispatch below, and a skipped step costs no copy.
    const std::string* plain = &envelope.payload();
    // Inflating comes before deciphering, so the compressed data holds the enciphered text.
    // Swapping the two steps would make such frames unreadable.
    if (envelope.compressAlgorithm() >= 1) {
        if (!compressor || !compressor->decompress(*plain, inflated)) {
            fail("Parse: decompress fail", ConnNetworkIssue);
            return Outcome::Failed;
        }
        plain = &inflated;
    }

    std::string deciphered;
    // A PROVISION payload is never deciphered, even with a crypto handler present. Other commands
    // always go through it, and a null `crypto` passes them on as they are.
    if (crypto && command != REdud::PROVISION) {
        if (!crypto->symmetricDecrypt(*plain, deciphered)) {
            fail("Parse: decrypt fail", ConnTransferEncryptionFailure);
            return Outcome::Failed;
        }
        plain = &deciphered;
    }

    if (!handler_) return Outcome::Dispatched;
    const bool dumps = handler_->wantsDebugString();
    switch (command) {
        case REdud::SYNC: {
            SyncDL body(*plain);
            // The cap is tested before parseOk() because the outcomes differ: too many items end
            // the link, while an incomplete parse is only logged and the body is still handled.
            if (body.overCap()) {
                // Bounded like an oversized length: the link ends, nothing of the frame is built.
                fail("Parse: too many items in one download", ConnNetworkIssue);
                return Outcome::Failed;
            }
            if (!body.parseOk()) {
                log_.log(LogLevelError, LogAreaSession, "Parse: a download did not parse whole; only its whole items are handled");
            }
            if (dumps) handler_->handleDebugString(envelope.debugStringWithPayload(body.toString()));
            handler_->handleSync(body);
            break;
        }
        case REdud::UNREAD: {
            UnreadDL body(*plain);
            if (body.overCap()) {
                fail("Parse: too many queues in one unread answer", ConnNetworkIssue);
                return Outcome::Failed;
            }
            if (dumps) handler_->handleDebugString(envelope.debugStringWithPayload(body.toString()));
            handler_->handleUnread(body);
            break;
        }
        case REdud::NOTICE: {
            Notice body(*plain);
            if (dumps) handler_->handleDebugString(envelope.debugStringWithPayload(body.toString()));
            handler_->handleNotice(body);
            break;
        }
        case REdud::PROVISION: {
            Provision body(*plain);
            if (dumps) handler_->handleDebugString(envelope.debugStringWithPayload(body.toString()));
            handler_->handleProvision(body);
            break;
        }
        // An unknown command is skipped without an error and the link stays open.
        default:
            break;
    }
    return Outcome::Dispatched;
}

// Only logs and reports. The caller must also return Outcome::Failed, since that is what makes
// parse() close.
void Parser::fail(const char* message, ConnectionError error) {
    if (!handler_) return;
    log_.log(LogLevelError, LogAreaSession, message);
    handler_->handleParseFailure(error);
}

// Makes the parser ready for a new stream: leftover bytes are discarded, since they would be
// misread as the start of the next frame, and the closed flag is lifted.
void Parser::cleanup() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    closed_.store(false, std::memory_order_release);
}

// Only raises the flag; the buffer is left for feed() or parse() to drop, so a handler can call
// this while a frame is being read in place.
void Parser::close() { closed_.store(true, std::memory_order_release); }

// Resets start_ along with the buffer, because the unread size is computed as buffer_.size() -
// start_ and would wrap around if start_ were larger.
void Parser::dropBuffer() {
    buffer_.clear();
    start_ = 0;
}

}  // namespace quorvel::protocol
