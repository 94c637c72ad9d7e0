#pragma once
// The JSON writer and reader forms the message document uses, and the typed member reads of
// its decoders: a member is taken only when present and of the kind asked for.

#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvel {

using QVJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

namespace json {

inline const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

inline bool readString(const rapidjson::Value& object, const char* key, std::string& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsString()) return false;
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

// A number that fits a signed 32-bit integer.
inline bool readInt(const rapidjson::Value& object, const char* key, int& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsInt()) return false;
    out = v->GetInt();
    return true;
}

// A number that fits a signed 64-bit integer.
inline bool readInt64(const rapidjson::Value& object, const char* key, int64_t& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsInt64()) return false;
    out = v->GetInt64();
    return true;
}

// A number written with a fraction part or an exponent.
inline bool readDouble(const rapidjson::Value& object, const char* key, double& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsDouble()) return false;
    out = v->GetDouble();
    return true;
}

inline void writeString(QVJsonWriter& writer, const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// The value written back out as compact JSON text.
inline std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    QVJsonWriter writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace json
}  // namespace quorvel
