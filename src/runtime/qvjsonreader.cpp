#include "src/runtime/qvjsonreader.h"

#include <cstring>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "platform/jsonnumber.h"
#include "platform/platformconstants.h"

namespace quorvel::json {

namespace {

// Hands every parse event to the document and refuses a container opened beyond the depth cap,
// before it is built. Numbers arrive as their text and are converted by forwardJsonNumber.
template <typename Document>
class DepthCap {
public:
    DepthCap(Document& document, size_t maxDepth) : document_(document), maxDepth_(maxDepth) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(int64_t i) { return document_.Int64(i); }
    bool Uint64(uint64_t u) { return document_.Uint64(u); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
        return platform::forwardJsonNumber(document_, s, length);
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

    Document& document_;
    const size_t maxDepth_;
    size_t depth_ = 0;
};

// Parses `text` into `document` through a reader whose stack comes from `stackAllocator` (its own
// when null).
template <typename Document, typename StackAllocator>
bool parseInto(Document& document, std::string_view text, size_t maxDepth, StackAllocator* stackAllocator) {
    document.SetNull();
    if (!text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr) return false;
    bool parsed = false;
    auto generator = [&](Document& handler) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator> reader(stackAllocator);
        DepthCap<Document> cap(handler, maxDepth == 0 ? platform::kJsonMaxDepth : maxDepth);
        parsed = !reader.template Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, cap)
                      .IsError();
        return parsed;
    };
    document.Populate(generator);
    if (!parsed) document.SetNull();
    return parsed;
}

}  // namespace

bool parseDocument(rapidjson::Document& document, std::string_view text, size_t maxDepth) {
    return parseInto(document, text, maxDepth, static_cast<rapidjson::CrtAllocator*>(nullptr));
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
    if (!parseInto(mDocument, text, maxDepth, &mReaderStack)) return nullptr;
    return &mDocument;
}

}  // namespace quorvel::json
