#include "src/runtime/qvjsonreader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "platform/platformconstants.h"

namespace quorvel::json {

namespace {

// Hands every parse event to the document and refuses a container opened beyond the depth cap,
// before it is built. Numbers arrive as their text and are converted here, exactly (the nearest
// double for a fraction or exponent, and for an integer beyond 64 bits), with the kinds the
// document would give them; a number beyond the double range is refused.
class DepthCap {
public:
    DepthCap(rapidjson::Document& document, size_t maxDepth) : document_(document), maxDepth_(maxDepth) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(int64_t i) { return document_.Int64(i); }
    bool Uint64(uint64_t u) { return document_.Uint64(u); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
        const char* end = s + length;
        const bool integer = std::memchr(s, '.', length) == nullptr && std::memchr(s, 'e', length) == nullptr &&
                             std::memchr(s, 'E', length) == nullptr;
        if (integer) {
            if (*s == '-') {
                int64_t value = 0;
                const auto [at, ec] = std::from_chars(s, end, value);
                if (ec == std::errc() && at == end) {
                    if (value >= std::numeric_limits<int32_t>::min()) return document_.Int(static_cast<int>(value));
                    return document_.Int64(value);
                }
            } else {
                uint64_t value = 0;
                const auto [at, ec] = std::from_chars(s, end, value);
                if (ec == std::errc() && at == end) {
                    if (value <= std::numeric_limits<uint32_t>::max()) return document_.Uint(static_cast<unsigned>(value));
                    return document_.Uint64(value);
                }
            }
        }
        double value = 0;
        const auto [at, ec] = std::from_chars(s, end, value);
        if (ec != std::errc() || at != end) return false;
        return document_.Double(value);
    }
    bool String(const char* s, rapidjson::SizeType length, bool copy) { return document_.String(s, length, copy); }
    bool Key(const char* s, rapidjson::SizeType length, bool copy) { return document_.Key(s, length, copy); }
    bool StartObject() { return open() && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType count) {
        --depth_;
        return document_.EndObject(count);
    }
    bool StartArray() { return open() && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        --depth_;
        return document_.EndArray(count);
    }

private:
    bool open() { return ++depth_ <= maxDepth_; }

    rapidjson::Document& document_;
    const size_t maxDepth_;
    size_t depth_ = 0;
};

}  // namespace

bool parseDocument(rapidjson::Document& document, std::string_view text, size_t maxDepth) {
    document.SetNull();
    if (!text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr) return false;
    bool parsed = false;
    auto generator = [&](rapidjson::Document& handler) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::Reader reader;
        DepthCap cap(handler, maxDepth == 0 ? platform::kJsonMaxDepth : maxDepth);
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, cap).IsError();
        return parsed;
    };
    document.Populate(generator);
    return parsed;
}

}  // namespace quorvel::json
