#pragma once
// JSON reading helpers of the group REST client. A key counts only when present with the stated
// type: a text must be a JSON string, a flag a JSON boolean, an integer a JSON integer in range.

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

namespace quorvel::mucjson {

// Parses without recursion; false when the text does not parse or holds an embedded zero.
bool parse(rapidjson::Document& doc, const std::string& text);

// The member `key` of an object, or nullptr when `object` is no object or has no such member.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key);
bool readString(const rapidjson::Value& object, const char* key, std::string& out);
bool readBool(const rapidjson::Value& object, const char* key, bool& out);
bool readInt(const rapidjson::Value& object, const char* key, int32_t& out);
bool readUint64(const rapidjson::Value& object, const char* key, uint64_t& out);
// True only when the member is the JSON value true.
bool isTrue(const rapidjson::Value& object, const char* key);

// When `text` is an object whose top-level member `key` is an array of more than `cap` elements,
// sets `cut` to the text up to the end of element `cap` with the array and the object closed,
// and returns true; the elements after the cap (and the members after the array) are never
// built. A scan of the tokens, without objects; false for any other text.
bool capTopLevelArray(const std::string& text, const char* key, size_t cap, std::string& cut);

// The "data" member of a parsed answer, or nullptr.
const rapidjson::Value* data(const rapidjson::Document& doc);

}  // namespace quorvel::mucjson
