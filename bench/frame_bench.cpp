// Frames through the chat link's parser, fed in 8 KiB reads, against the raw work on the same
// bytes (envelope parse, inflate, Base64 + AES decipher, body parse) done directly.
//
// Each run reports frames/s and payload bytes/s of the parser, the raw work's frames/s and the
// ratio parser time / raw time. The parser's time includes what it always does besides the raw
// work: buffering the reads, the envelope and body wrappers and the frame dump handed to the
// command handler. Frame counts 32, 128 and 512 per stream give the complexity fit: the
// cost must stay linear in the number of frames.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "messagebody.pb.h"
#include "protocol/compression.h"
#include "protocol/frameparser.h"
#include "protocol/syncitems.h"
#include "redud.pb.h"
#include "src/utils/qvciphersettings.h"
#include "src/core/qvcryptoadapter.h"
#include "src/utils/qvcryptoutil.h"

namespace {

namespace pb = quorvel::pb;
using namespace quorvel::protocol;

constexpr size_t kReadSize = 8192;

enum Mode { kPlain = 0, kZlib = 1, kAes = 2 };
const char* const kModeNames[] = {"plain", "zlib", "aes"};

// A sync download with one chat item whose serialized form is about `size` bytes of text.
std::string bodyOf(size_t size) {
    static const char* const kWords[] = {"hello ", "see ", "you ", "at ", "the ", "station ", "tomorrow ", "ok "};
    pb::MessageBody message;
    message.set_type(pb::MessageBody::CHAT);
    message.mutable_from()->set_name("alice");
    message.mutable_to()->set_name("bob");
    pb::MessageBody::Content* content = message.add_contents();
    content->set_type(pb::MessageBody::Content::TEXT);
    std::string text;
    for (size_t i = 0; text.size() + 64 < size; ++i) text += kWords[(i * 5 + i / 7) % 8];
    content->set_text(text);
    pb::CommSyncDL sync;
    pb::Meta* meta = sync.add_metas();
    meta->set_id(0x1234567850);
    meta->set_ns(pb::Meta::CHAT);
    meta->set_payload(message.SerializeAsString());
    sync.mutable_queue()->set_name("bob");
    sync.set_next_key(0);
    sync.set_is_last(true);
    return sync.SerializeAsString();
}

struct Stream {
    std::string bytes;               // all frames back to back
    std::vector<std::string> frames; // envelope bytes of each frame (no prefix)
    size_t bodySize = 0;
};

std::string prefixed(const std::string& envelope) {
    const uint32_t n = static_cast<uint32_t>(envelope.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + envelope;
}

Stream makeStream(size_t size, Mode mode, int count, quorvel::QVCryptoAdapter& adapter) {
    Stream stream;
    const std::string body = bodyOf(size);
    stream.bodySize = body.size();
    pb::REdud envelope;
    envelope.set_version(pb::REdud::REDUD_V1);
    envelope.set_command(pb::REdud::SYNC);
    std::string payload = body;
    if (mode == kAes) {
        adapter.symmetricEncrypt(body, payload);
        envelope.add_encrypt_type(pb::ENCRYPT_AES_128_CBC);
    } else if (mode == kZlib) {
        uLongf length = compressBound(static_cast<uLong>(body.size()));
        payload.assign(length, '\0');
        compress(reinterpret_cast<Bytef*>(payload.data()), &length, reinterpret_cast<const Bytef*>(body.data()),
                 static_cast<uLong>(body.size()));
        payload.resize(length);
        envelope.set_compress_algorimth(1);
    }
    envelope.set_payload(payload);
    const std::string serialized = envelope.SerializeAsString();
    for (int i = 0; i < count; ++i) {
        stream.frames.push_back(serialized);
        stream.bytes += prefixed(serialized);
    }
    return stream;
}

class CountingHandler : public CommandHandler {
public:
    void handleSync(const SyncDL& sync) override { items += static_cast<size_t>(sync.metaSize()); }
    void handleUnread(const UnreadDL&) override {}
    void handleNotice(const Notice&) override {}
    void handleProvision(const Provision&) override {}
    void handleParseFailure(ConnectionError) override { ++failures; }
    void handleDebugString(const std::string& text) override { dumpBytes += text.size(); }
    bool wantsDebugString() const override { return dumps; }
    bool dumps = false;
    size_t items = 0;
    size_t failures = 0;
    size_t dumpBytes = 0;
};

// The same work without the parser: envelope parse, inflate into a buffer of the known size,
// Base64 decode and AES decipher with a fresh context, body parse.
size_t rawWork(const Stream& stream, Mode mode, const std::string& key) {
    size_t items = 0;
    std::string inflated(stream.bodySize, '\0');
    std::string decoded;
    std::string plain;
    const std::string iv = quorvel::defaultCipherIv();
    for (const std::string& frame : stream.frames) {
        pb::REdud envelope;
        envelope.ParseFromString(frame);
        const std::string* body = &envelope.payload();
        if (mode == kZlib) {
            uLongf length = static_cast<uLongf>(inflated.size());
            uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                       reinterpret_cast<const Bytef*>(body->data()), static_cast<uLong>(body->size()));
            body = &inflated;
        } else if (mode == kAes) {
            decoded.resize(body->size() / 4 * 3);
            int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                    reinterpret_cast<const unsigned char*>(body->data()), static_cast<int>(body->size()));
            size_t pad = 0;
            for (size_t i = body->size(); i > 0 && (*body)[i - 1] == '='; --i) ++pad;
            decoded.resize(static_cast<size_t>(n) - pad);
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data()));
            plain.resize(decoded.size() + 16);
            int out = 0, tail = 0;
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out,
                              reinterpret_cast<const unsigned char*>(decoded.data()), static_cast<int>(decoded.size()));
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + out, &tail);
            EVP_CIPHER_CTX_free(ctx);
            plain.resize(static_cast<size_t>(out + tail));
            body = &plain;
        }
        pb::CommSyncDL sync;
        sync.ParseFromString(*body);
        items += static_cast<size_t>(sync.metas_size());
    }
    return items;
}

// The adapter's session key, taken back out of its RSA wrap with a throw-away key pair, so that
// the raw work deciphers exactly the bytes the parser gets.
std::string sessionKeyOf(quorvel::QVCryptoAdapter& adapter) {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), pkey);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    const std::string wrapped = adapter.encryptByRSAPublicKey(std::string(data, static_cast<size_t>(n)));
    std::string block;
    quorvel::base64DecodeStrict(wrapped, block);
    std::string key(256, '\0');
    size_t keyLength = key.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(key.data()), &keyLength,
                     reinterpret_cast<const unsigned char*>(block.data()), block.size());
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    key.resize(keyLength);
    return key;
}

void BM_Parser(benchmark::State& state, size_t size, Mode mode, bool dumps) {
    const int count = static_cast<int>(state.range(0));
    quorvel::QVCryptoAdapter adapter;
    adapter.initSymmetricEncrypt(mode == kAes ? 1 : 0);
    const Stream stream = makeStream(size, mode, count, adapter);

    const std::string key = mode == kAes ? sessionKeyOf(adapter) : std::string();

    quorvel::protocol::LogSink log;
    CountingHandler handler;
    handler.dumps = dumps;
    CompressionZlib zlib;
    Parser parser(&handler, log);
    std::string chunk;
    chunk.reserve(kReadSize);
    double parserSeconds = 0;
    double rawSeconds = 0;
    size_t rawItems = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t offset = 0; offset < stream.bytes.size(); offset += kReadSize) {
            chunk.assign(stream.bytes, offset, kReadSize);  // one socket read
            parser.feed(chunk, &zlib, &adapter);
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        const auto r0 = std::chrono::steady_clock::now();
        rawItems += rawWork(stream, mode, key);
        const auto r1 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        parserSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(r1 - r0).count();
    }
    if (handler.failures != 0 || handler.items != rawItems) state.SkipWithError("parser and raw work disagree");
    const double frames = static_cast<double>(count) * static_cast<double>(state.iterations());
    state.SetComplexityN(count);
    // Throughput in payload bytes (the plain body), whatever the wire form.
    state.SetBytesProcessed(static_cast<int64_t>(stream.bodySize) * count * state.iterations());
    state.counters["frames/s"] = benchmark::Counter(frames / parserSeconds);
    state.counters["raw_frames/s"] = benchmark::Counter(frames / rawSeconds);
    state.counters["ratio"] = benchmark::Counter(parserSeconds / rawSeconds);
    state.counters["body_B"] = benchmark::Counter(static_cast<double>(stream.bodySize));
}

const int kRegistered = [] {
    const size_t sizes[] = {100, 4096, 65536};
    for (size_t size : sizes) {
        for (Mode mode : {kPlain, kZlib, kAes}) {
            // Frame dumps are built only while the protocol log listens; both cases are measured.
            for (bool dumps : {false, true}) {
                const std::string name = "Parser/" + std::to_string(size) + "B/" + kModeNames[mode] +
                                         (dumps ? "/dumped" : "");
                benchmark::RegisterBenchmark(name.c_str(), [size, mode, dumps](benchmark::State& state) {
                    BM_Parser(state, size, mode, dumps);
                })
                    ->Arg(32)
                    ->Arg(128)
                    ->Arg(512)
                    ->Complexity(benchmark::oN)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    return 0;
}();

}  // namespace
