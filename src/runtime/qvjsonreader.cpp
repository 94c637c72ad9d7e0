#include "src/runtime/qvjsonreader.h"

#include <cstring>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "platform/jsonnumber.h"
#include "platform/platformconstants.h"

namespace quorvel::json {

namespace {

// Hands every parse event to the document and refuses a container opened beyond the depth cap,
// before it is built. Numbers arrive as their text and are converted by forwardJsonNumber.
template <typename Document>
class DepthCap {
public:
    DepthCap(Document& document, size_t maxDepth, size_t maxValues = 0)
        : document_(document), maxDepth_(maxDepth), maxValues_(maxValues) {}

    bool Null() { return value() && document_.Null(); }
    bool Bool(bool b) { return value() && document_.Bool(b); }
    bool Int(int i) { return value() && document_.Int(i); }
    bool Uint(unsigned u) { return value() && document_.Uint(u); }
    bool Int64(int64_t i) { return value() && document_.Int64(i); }
    bool Uint64(uint64_t u) { return value() && document_.Uint64(u); }
    bool Double(double d) { return value() && document_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
        return value() && platform::forwardJsonNumber(document_, s, length);
    }
    bool String(const char* s, rapidjson::SizeType length, bool copy) {
        return value() && document_.String(s, length, copy);
    }
    bool Key(const char* s, rapidjson::SizeType length, bool copy) { return value() && document_.Key(s, length, copy); }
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
    bool open() { return value() && ++depth_ <= maxDepth_; }
    // Counts one value (or key); false beyond the cap.
    bool value() { return maxValues_ == 0 || ++values_ <= maxValues_; }

    Document& document_;
    const size_t maxDepth_;
    const size_t maxValues_;
    size_t depth_ = 0;
    size_t values_ = 0;
};

// Parses `stream` into `document` through a reader whose stack comes from `stackAllocator` (its
// own when null). `extraFlags` adds to the iterative, numbers-as-text parse.
template <unsigned extraFlags, typename Document, typename Stream, typename StackAllocator>
bool parseStream(Document& document, Stream& stream, size_t maxDepth, StackAllocator* stackAllocator,
                 size_t maxValues = 0) {
    bool parsed = false;
    auto generator = [&](Document& handler) {
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator> reader(stackAllocator);
        DepthCap<Document> cap(handler, maxDepth == 0 ? platform::kJsonMaxDepth : maxDepth, maxValues);
        parsed = !reader
                      .template Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | extraFlags>(
                          stream, cap)
                      .IsError();
        return parsed;
    };
    document.Populate(generator);
    if (!parsed) document.SetNull();
    return parsed;
}

bool holdsZero(std::string_view text) { return !text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr; }

// Parses `text` into `document`; its strings are copied into the document's allocator.
template <typename Document, typename StackAllocator>
bool parseInto(Document& document, std::string_view text, size_t maxDepth, StackAllocator* stackAllocator,
               size_t maxValues) {
    document.SetNull();
    if (holdsZero(text)) return false;
    rapidjson::MemoryStream stream(text.data(), text.size());
    return parseStream<0>(document, stream, maxDepth, stackAllocator, maxValues);
}

}  // namespace

bool parseDocument(rapidjson::Document& document, std::string_view text, size_t maxDepth, size_t maxValues) {
    return parseInto(document, text, maxDepth, static_cast<rapidjson::CrtAllocator*>(nullptr), maxValues);
}

DocumentArena::DocumentArena()
    : mBuffer(new char[kValueBytes + 2 * kStackBytes]),
      mValues(mBuffer.get(), kValueBytes),
      mDocumentStack(mBuffer.get() + kValueBytes, kStackBytes),
      mReaderStack(mBuffer.get() + kValueBytes + kStackBytes, kStackBytes),
      mDocument(&mValues, kStackBytes / 4, &mDocumentStack) {}

DocumentArena::~DocumentArena() = default;

const rapidjson::Value* DocumentArena::parse(std::string_view text, size_t maxDepth) {
    // The values of the last document and its stacks are dropped together; the pools keep their
    // first blocks (and give back any block a large document added).
    mDocument.SetNull();
    mValues.Clear();
    mDocumentStack.Clear();
    mReaderStack.Clear();
    if (holdsZero(text)) return nullptr;
    // Read in place from the arena's own copy of the text, ended by the one zero byte it holds:
    // strings (escapes decoded where they stand) and numbers stay in that copy instead of being
    // copied again, and the copy lives as long as the document.
    mText.assign(text.begin(), text.end());
    mText.push_back('\0');
    rapidjson::InsituStringStream stream(mText.data());
    if (!parseStream<rapidjson::kParseInsituFlag>(mDocument, stream, maxDepth, &mReaderStack)) return nullptr;
    return &mDocument;
}

}  // namespace quorvel::json
