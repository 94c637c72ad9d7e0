#pragma once
// The one way this library reads a JSON text from outside (a server answer, a stored document):
// the text is taken by its length and refused when it holds a zero byte (so `{...}\0junk` is not a
// document), parsed without recursion, nesting at most kJsonMaxDepth deep, numbers converted
// exactly (the nearest double) so that a stored value reads back the same; a number beyond the
// range of a double makes the text invalid.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>

namespace quorvel::json {

// Parses `text` into `document`. False (and `document` left null) on any fault: a zero byte,
// invalid JSON, nesting deeper than `maxDepth` (kJsonMaxDepth when 0). A reader that checks the
// depth of what it takes itself may allow more.
// `maxValues` (when not 0) caps the values (keys included) the document may hold: a larger
// text is refused before it is built further.
bool parseDocument(rapidjson::Document& document, std::string_view text, size_t maxDepth = 0, size_t maxValues = 0);

// Memory for reading many documents one after another (the rows of a page of messages): the values
// and the parse stacks of every document come from blocks that are kept and used again, so a
// small document is read without any heap allocation of its own. The arena reads a copy of the
// text in place, so the document's strings are not copied once more. One document at a time: the
// one read last (values and strings) lives until the next parse (or the arena's end).
class DocumentArena {
public:
    using Pool = rapidjson::MemoryPoolAllocator<>;
    using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;

    DocumentArena();
    ~DocumentArena();
    DocumentArena(const DocumentArena&) = delete;
    DocumentArena& operator=(const DocumentArena&) = delete;

    // Reads `text` as parseDocument does; the root value, or nullptr on any fault. The document
    // read before is gone.
    const rapidjson::Value* parse(std::string_view text, size_t maxDepth = 0);

private:
    // Bytes kept for the values of one document, and for each parse stack.
    static constexpr size_t kValueBytes = 16 * 1024;
    static constexpr size_t kStackBytes = 4 * 1024;

    std::unique_ptr<char[]> mBuffer;
    // The text of the document read last, read in place (its strings point into it).
    std::vector<char> mText;
    Pool mValues;
    Pool mDocumentStack;
    Pool mReaderStack;
    Document mDocument;
};

}  // namespace quorvel::json
