#include "src/group/qvmucjson.h"

#include "src/core/qvconfigmanager.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel::mucjson {

bool parse(rapidjson::Document& doc, const std::string& text) {
    return json::parseDocument(doc, text);
}

const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

bool readString(const rapidjson::Value& object, const char* key, std::string& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsString()) return false;
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

bool readBool(const rapidjson::Value& object, const char* key, bool& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsBool()) return false;
    out = v->GetBool();
    return true;
}

bool readInt(const rapidjson::Value& object, const char* key, int32_t& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsInt()) return false;
    out = v->GetInt();
    return true;
}

bool readUint64(const rapidjson::Value& object, const char* key, uint64_t& out) {
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsUint64()) return false;
    out = v->GetUint64();
    return true;
}

bool isTrue(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* v = member(object, key);
    return v && v->IsTrue();
}

const rapidjson::Value* data(const rapidjson::Document& doc) { return member(doc, ATTR_DATA); }

}  // namespace quorvel::mucjson
