#include "src/group/qvmucjson.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>

#include "platform/jsonnumber.h"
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

namespace {

// Counts the elements of one top-level array member and stops at the start of element cap + 1.
class CapScan : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CapScan> {
public:
    CapScan(const char* key, size_t cap, const rapidjson::MemoryStream& stream, const std::string& text)
        : mKey(key), mCap(cap), mStream(stream), mText(text) {}

    bool Default() { return value(); }
    // Numbers as parse() takes them: a number it would refuse ends the scan uncut.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        return platform::forwardJsonNumber(*this, text, length);
    }
    bool StartObject() { return open(); }
    bool StartArray() {
        if (mLevel == 1 && mKeyMatched && mArrayLevel == 0) {
            mKeyMatched = false;
            ++mLevel;
            mArrayLevel = mLevel;
            return true;
        }
        return open();
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (mLevel == 1) mKeyMatched = std::strlen(mKey) == length && std::memcmp(mKey, text, length) == 0;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) {
        if (mArrayLevel != 0 && mLevel == mArrayLevel) {
            mArrayLevel = 0;
            mDone = true;  // the array ended within the cap
            --mLevel;
            return false;
        }
        return close();
    }

    bool capped() const { return mCapped; }
    size_t cutAt() const { return mCutAt; }

private:
    // A new element of the array starts at the current level.
    bool startsElement() const { return mArrayLevel != 0 && mLevel == mArrayLevel; }
    bool beyondCap() {
        if (!startsElement() || mCount < mCap) return false;
        mCapped = true;
        return true;
    }
    bool value() {
        if (mLevel == 1) mKeyMatched = false;
        if (beyondCap()) return false;
        if (startsElement()) ended(false);
        return true;
    }
    bool open() {
        if (mLevel == 1) mKeyMatched = false;
        if (beyondCap()) return false;
        ++mLevel;
        return true;
    }
    bool close() {
        --mLevel;
        if (startsElement()) ended(true);
        return true;
    }
    // `bracket`: the element ended with "}" or "]", which the iterative reader takes only after
    // the handler returns; a value is taken before.
    void ended(bool bracket) {
        ++mCount;
        if (mCount != mCap) return;
        size_t at = mStream.Tell();
        if (bracket && at < mText.size() && (mText[at] == '}' || mText[at] == ']')) ++at;
        mCutAt = at;
    }

    const char* mKey;
    const size_t mCap;
    // A memory stream: the reader works on it in place (a string stream it would copy, and the
    // position read here would stay at the start).
    const rapidjson::MemoryStream& mStream;
    const std::string& mText;
    int mLevel = 0;
    int mArrayLevel = 0;
    bool mKeyMatched = false;
    size_t mCount = 0;
    size_t mCutAt = 0;
    bool mCapped = false;
    bool mDone = false;
};

}  // namespace

bool capTopLevelArray(const std::string& text, const char* key, size_t cap, std::string& cut) {
    if (cap == 0 || text.find('\0') != std::string::npos) return false;
    // Read as parse() reads a text (no byte-order mark skipped, numbers taken as their text).
    rapidjson::MemoryStream stream(text.data(), text.size());
    CapScan scan(key, cap, stream, text);
    rapidjson::Reader reader;
    reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, scan);
    if (!scan.capped() || scan.cutAt() == 0) return false;
    cut.assign(text, 0, scan.cutAt());
    cut += "]}";
    return true;
}

}  // namespace quorvel::mucjson
