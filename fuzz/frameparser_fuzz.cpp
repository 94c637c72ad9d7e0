// The frame parser against a hostile byte stream: raw bytes fed in chunks of sizes taken from the
// input, with the payload plain, inflated or deciphered. Checks what the parser's header promises:
// a failure is reported once and no frame is handed on after it; every dump is one line.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "protocol/commandhandler.h"
#include "protocol/compression.h"
#include "protocol/frameconstants.h"
#include "protocol/cryptohandler.h"
#include "protocol/frameparser.h"
#include "protocol/logsink.h"
#include "protocol/provision.h"
#include "protocol/syncitems.h"

namespace {

using namespace quorvel;
using quorvel::fuzz::require;

// A cipher whose "deciphering" undoes an XOR with 0x5a and refuses payloads of odd length, so
// both its success and its failure paths are reached.
class XorCipher : public protocol::CryptoHandler {
public:
    bool initSymmetricEncrypt(int) override { return true; }
    bool unInitSymmetricEncrypt() override { return true; }
    bool symmetricEncrypt(const std::string& plain, std::string& wire) override {
        wire = plain;
        for (char& c : wire) c = static_cast<char>(c ^ 0x5a);
        return true;
    }
    bool symmetricDecrypt(const std::string& wire, std::string& plain) override {
        if (wire.size() % 2 != 0) return false;
        return symmetricEncrypt(wire, plain);
    }
    std::string encryptByRSAPublicKey(const std::string&) override { return "key"; }
};

class Recorder : public protocol::CommandHandler {
public:
    void handleSync(const protocol::SyncDL& sync) override {
        dispatched();
        require(!sync.overCap(), "a download over the item cap was handed on");
        require(static_cast<size_t>(sync.metaSize()) <= protocol::kMaxItemsPerDownload, "item cap");
        // Whole fields only: what was kept serialises to bytes the runtime reads back.
        quorvel::pb::CommSyncDL again;
        require(again.ParseFromString(sync.pb().SerializeAsString()), "a download kept a partial field");
    }
    void handleUnread(const protocol::UnreadDL& unread) override {
        dispatched();
        require(static_cast<size_t>(unread.queueCount()) <= protocol::kMaxUnreadQueues, "queue cap");
    }
    void handleNotice(const protocol::Notice&) override { dispatched(); }
    void handleProvision(const protocol::Provision& provision) override {
        dispatched();
        quorvel::pb::Provision again;
        require(again.ParseFromString(provision.pb().SerializeAsString()), "a provision kept a partial field");
    }
    void handleParseFailure(protocol::ConnectionError) override {
        require(!failed, "a failure was reported twice");
        failed = true;
    }
    void handleDebugString(const std::string& text) override {
        require(!quorvel::fuzz::hasControl(text), "a dump holds a control character");
    }
    bool wantsDebugString() const override { return true; }

    bool failed = false;

private:
    void dispatched() { require(!failed, "a frame was handed on after a failure"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::Input input(data, size);
    const uint8_t mode = input.byte();
    const uint8_t chunkSeed = input.byte();
    const std::string stream = input.rest();

    protocol::LogSink log;
    Recorder recorder;
    protocol::Parser parser(&recorder, log);
    protocol::CompressionZlib zlib;
    XorCipher cipher;
    protocol::CompressionBase* compressor = (mode & 1) ? &zlib : nullptr;
    protocol::CryptoHandler* crypto = (mode & 2) ? &cipher : nullptr;

    // Chunk sizes from 1 to 64 bytes, varying with the position.
    size_t offset = 0;
    unsigned step = chunkSeed;
    while (offset < stream.size()) {
        step = step * 1103515245u + 12345u;
        const size_t chunk = 1 + (step >> 16) % 64;
        parser.feed(stream.substr(offset, chunk), compressor, crypto);
        offset += chunk;
    }
    if (recorder.failed) require(parser.isClosed(), "the parser stayed open after a failure");
    return 0;
}
