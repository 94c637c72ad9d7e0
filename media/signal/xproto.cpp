/*
 * Parses JSON text under fixed limits and copies the members of an object into typed fields.
 * parse(text) builds the schema's own document with xsig_parse_json, then passes the root to the
 * virtual parse(value), which walks the field list and lets parseField look up, type-check and
 * store one member at a time. The fields keep pointers into the document they were read from, so
 * it has to outlive their use.
 */
#include "media/signal/xproto.h"

#include <cstring>

#include <rapidjson/reader.h>

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignallog.h"

namespace quorvel::xsig {

namespace {

// Forwards SAX events to the document while counting depth and values.
class BoundedHandler {
public:
    explicit BoundedHandler(JsonDocument& doc) : mDoc(doc) {}

    // Counting comes first: past the limit the && keeps the value out of the document, and the
    // false makes the reader stop.
    bool Null() { return value() && mDoc.Null(); }
    bool Bool(bool b) { return value() && mDoc.Bool(b); }
    bool Int(int i) { return value() && mDoc.Int(i); }
    bool Uint(unsigned u) { return value() && mDoc.Uint(u); }
    bool Int64(int64_t i) { return value() && mDoc.Int64(i); }
    bool Uint64(uint64_t u) { return value() && mDoc.Uint64(u); }
    bool Double(double d) { return value() && mDoc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return value() && mDoc.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return value() && mDoc.String(s, n, copy); }
    // Keys are not counted: {"a":1,"b":[2]} makes four values, the object, 1, the array and 2.
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return mDoc.Key(s, n, copy); }
    bool StartObject() { return open() && mDoc.StartObject(); }
    // Closing gives the level back, so [[],[]] reaches depth 2, not 3.
    bool EndObject(rapidjson::SizeType n) { --mDepth; return mDoc.EndObject(n); }
    bool StartArray() { return open() && mDoc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { --mDepth; return mDoc.EndArray(n); }

    bool tooDeep = false;
    bool tooMany = false;

private:
    bool value() {
        if (++mValues > MAX_JSON_VALUES) {
            tooMany = true;
            return false;
        }
        return true;
    }
    bool open() {
        if (!value()) return false;
        if (++mDepth > MAX_JSON_DEPTH) {
            tooDeep = true;
            return false;
        }
        return true;
    }

    JsonDocument& mDoc;
    unsigned mDepth = 0;
    size_t mValues = 0;
};

// Indexed by rapidjson::Type, so the order must follow that enumeration.
constexpr const char* kTypeNames[] = {"kNullType",  "kFalseType",  "kTrueType",  "kObjectType",
                                      "kArrayType", "kStringType", "kNumberType"};

}  // namespace

bool xsig_parse_json(JsonDocument& doc, const char* text, std::string* error) {
    doc.SetNull();
    if (!text) return false;
    // One byte past the limit is enough to tell too long from just fitting, without scanning the
    // rest.
    size_t length = strnlen(text, MAX_JSON_TEXT_BYTES + 1);
    if (length > MAX_JSON_TEXT_BYTES) {
        XSIG_LOGE("refused json: longer than %zu bytes", MAX_JSON_TEXT_BYTES);
        if (error) *error = "json text longer than " + std::to_string(MAX_JSON_TEXT_BYTES) + " bytes";
        return false;
    }
    BoundedHandler handler(doc);
    bool ok = false;
    // Populate takes the finished root off the document's own stack, so the events must reach the
    // document while this generator runs; the handler passes them on to that same document.
    auto generator = [&](JsonDocument& target) {
        (void)target;
        rapidjson::StringStream stream(text);
        rapidjson::Reader reader;
        ok = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        return ok;
    };
    doc.Populate(generator);
    if (!ok) {
        doc.SetNull();
        if (handler.tooDeep) XSIG_LOGE("refused json: nested deeper than %u", MAX_JSON_DEPTH);
        if (handler.tooMany) XSIG_LOGE("refused json: more than %zu values", MAX_JSON_VALUES);
        if (error) {
            if (handler.tooDeep) {
                *error = "json nested deeper than " + std::to_string(MAX_JSON_DEPTH);
            } else if (handler.tooMany) {
                *error = "json holds more than " + std::to_string(MAX_JSON_VALUES) + " values";
            } else {
                // An empty text marks a plain syntax error, which parse(text) then reports as not
                // being an object.
                error->clear();
            }
        }
        return false;
    }
    return true;
}

const char* xsig_json_type_name(rapidjson::Type type) {
    auto index = static_cast<unsigned>(type);
    return index < 7 ? kTypeNames[index] : "kUnknownType";
}

// Reads what intValue cannot hold: 5000000000 passes a number field but leaves intValue as it was.
// A fraction gives the fallback.
int64_t XProtoField::int64Or(int64_t fallback) const {
    if (found && found->IsInt64()) return found->GetInt64();
    return fallback;
}

namespace {

// The first member named `name` (as rapidjson's FindMember, without its length scan and with
// the first byte compared before the rest).
const JsonValue* findMember(const JsonValue& object, const char* name, size_t length) {
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
        if (m->name.GetStringLength() != length) continue;
        const char* key = m->name.GetString();
        if (length == 0 || (key[0] == name[0] && std::memcmp(key, name, length) == 0)) return &m->value;
    }
    return nullptr;
}

}  // namespace

bool XProtoBase::parseField(const JsonValue& value, XProtoField& field, std::ostream& err) {
    field.missing = true;
    field.found = nullptr;
    const JsonValue* member = findMember(value, field.name, field.nameLength);
    // A JSON null counts as absent: fine for an optional field, an error for a required one. An
    // absent member does not reset the stored value.
    if (member && !member->IsNull()) {
        const JsonValue& v = *member;
        unsigned type = static_cast<unsigned>(v.GetType());
        // A string is type 5, bit 32, and passes mask 40 (32 + 8); a number is type 6, bit 64, and
        // does not.
        if (!(field.mask & (1u << type))) {
            err << "unexpectd field type [" << getName() << "]->[" << field.name << "]: ["
                << xsig_json_type_name(v.GetType()) << "]";
            return false;
        }
        field.missing = false;
        field.found = &v;
        if (v.IsString()) {
            field.strValue.assign(v.GetString(), v.GetStringLength());
        } else if (v.IsInt()) {
            field.intValue = v.GetInt();
        } else if (v.IsBool()) {
            field.intValue = v.GetBool() ? 1 : 0;
        }
        return true;
    }
    if (field.required) {
        err << "non-exist field [" << getName() << "]->[" << field.name << "]";
        return false;
    }
    return true;
}

int XProtoBase::parse(const JsonValue& value, std::ostream& err) {
    if (!value.IsObject()) {
        err << "json is NOT object [" << getName() << "]";
        return -1;
    }
    for (XProtoField* field : getFields()) {
        if (!parseField(value, *field, err)) return -1;
    }
    return 0;
}

int XProtoBase::parse(const char* text, std::ostream& err) {
    std::string refused;
    // The result is not needed: a limit leaves its reason in refused, while a syntax error or null
    // text leaves a null document for the check below.
    xsig_parse_json(mDocument, text, &refused);
    if (!refused.empty()) {
        err << "json refused [" << getName() << "]: " << refused;
        return -1;
    }
    if (!mDocument.IsObject()) {
        err << "json is NOT object [" << getName() << "]";
        return -1;
    }
    return parse(static_cast<const JsonValue&>(mDocument), err);
}

int XProtoRsp::parse(const JsonValue& value, std::ostream& err) {
    if (!value.IsObject()) {
        err << "json is NOT object [" << getName() << "]";
        return -1;
    }
    if (!parseField(value, result, err)) return -1;
    // The other fields then keep their former values. A result that is no 32-bit integer leaves
    // the default -1 in a fresh schema and so also counts as a failure code.
    if (result.intValue != 0) return 0;
    return XProtoBase::parse(value, err);
}

}  // namespace quorvel::xsig
