#pragma once
// The one way this library reads a JSON text from outside (a server answer, a stored document):
// the text is taken by its length and refused when it holds a zero byte (so `{...}\0junk` is not a
// document), parsed without recursion, nesting at most kJsonMaxDepth deep, numbers converted
// exactly (the nearest double) so that a stored value reads back the same; a number beyond the
// range of a double makes the text invalid.

#include <cstddef>
#include <string_view>

#include <rapidjson/document.h>

namespace quorvel::json {

// Parses `text` into `document`. False (and `document` left null) on any fault: a zero byte,
// invalid JSON, nesting deeper than `maxDepth` (kJsonMaxDepth when 0). A reader that checks the
// depth of what it takes itself may allow more.
bool parseDocument(rapidjson::Document& document, std::string_view text, size_t maxDepth = 0);

}  // namespace quorvel::json
