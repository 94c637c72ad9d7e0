#pragma once
// The one way this library reads a JSON text from outside (a server answer, a stored document):
// the text is taken by its length and refused when it holds a zero byte (so `{...}\0junk` is not a
// document), parsed without recursion, nesting at most kJsonMaxDepth deep, numbers read with full
// precision so that a stored value reads back the same.

#include <string_view>

#include <rapidjson/document.h>

namespace quorvel::json {

// Parses `text` into `document`. False (and `document` left null) on any fault: a zero byte,
// invalid JSON, nesting deeper than kJsonMaxDepth.
bool parseDocument(rapidjson::Document& document, std::string_view text);

}  // namespace quorvel::json
