#pragma once
// Schemas through which the signalling client reads every JSON object.
//
// A schema is a named, ordered list of typed fields. Reading fills the fields in list order and
// stops at the first violation, whose text goes to the caller's error stream (which the caller
// logs). JSON texts are parsed without recursion and refused when they are too long, nested too
// deeply or would create too many values (limits in xsignalconstants.h).

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace quorvel::xsig {

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;

// Bit n accepts JSON type n (null 0, false 1, true 2, object 3, array 4, string 5, number 6).
enum XProtoTypeMask : unsigned {
    XPROTO_OBJECT = 8,
    XPROTO_ARRAY = 16,
    XPROTO_STRING = 32,
    XPROTO_OBJECT_OR_STRING = 40,
    XPROTO_NUMBER = 64,
    XPROTO_BOOL_OR_NUMBER = 70,
};

// Parses NUL-terminated `text` into `doc` without recursion. Text over MAX_JSON_TEXT_BYTES,
// nesting over MAX_JSON_DEPTH or more than MAX_JSON_VALUES values is refused: the document is
// null, `error` says why and the result is false. A syntax error also leaves the document null
// and gives false (with an empty `error`).
bool xsig_parse_json(JsonDocument& doc, const char* text, std::string* error = nullptr);

// Name of a JSON type as the error texts spell it ("kStringType" ...).
const char* xsig_json_type_name(rapidjson::Type type);

struct XProtoField {
    XProtoField(const char* name, bool required, unsigned mask)
        : XProtoField(name, required, mask, -1, "") {}
    XProtoField(const char* name, bool required, unsigned mask, int32_t defInt)
        : XProtoField(name, required, mask, defInt, "") {}
    XProtoField(const char* name, bool required, unsigned mask, int32_t defInt, const char* defStr)
        : name(name),
          nameLength(std::char_traits<char>::length(name)),
          required(required),
          mask(mask),
          strValue(defStr),
          intValue(defInt),
          defStr(defStr),
          defInt(defInt) {}

    const char* name;
    size_t nameLength;
    bool required;
    unsigned mask;
    // The member in the parsed document (valid while that document lives); nullptr when absent.
    const JsonValue* found = nullptr;
    std::string strValue;
    int32_t intValue;
    bool missing = true;
    const char* defStr;
    int32_t defInt;

    // Back to the state before any read (defaults, missing).
    void reset() {
        found = nullptr;
        strValue.assign(defStr);
        intValue = defInt;
        missing = true;
    }

    // A value of the found member as 64-bit integer (numbers that fit one), else `fallback`.
    int64_t int64Or(int64_t fallback) const;
};

class XProtoBase {
public:
    explicit XProtoBase(std::string name) : mName(std::move(name)) {}
    virtual ~XProtoBase() = default;
    XProtoBase(const XProtoBase&) = delete;
    XProtoBase& operator=(const XProtoBase&) = delete;

    virtual std::vector<XProtoField*>& getFields() { return mFields; }
    virtual const std::string& getName() const { return mName; }
    virtual bool parseField(const JsonValue& value, XProtoField& field, std::ostream& err);
    // Reads an object value of the caller's document. 0 on success, -1 otherwise.
    virtual int parse(const JsonValue& value, std::ostream& err);
    // Parses the text into the schema's own document and reads its root. 0 or -1.
    int parse(const char* text, std::ostream& err);

    // Every field back to its defaults, so that one schema can read a list of objects: a read
    // by itself keeps the values of keys that a later object omits.
    void resetValues() {
        for (XProtoField* field : getFields()) field->reset();
    }

    // The schema's own document (the one `parse(text)` fills).
    const JsonDocument& document() const { return mDocument; }

protected:
    void add(XProtoField& field) { mFields.push_back(&field); }
    void add(std::initializer_list<XProtoField*> fields) { mFields.insert(mFields.end(), fields); }

    std::string mName;
    std::vector<XProtoField*> mFields;
    JsonDocument mDocument;
};

// Answers: "result" (required number, default -1) is read first, outside the field list; a
// non-zero result ends the reading with success, the caller reports the failure by the code.
class XProtoRsp : public XProtoBase {
public:
    explicit XProtoRsp(std::string name) : XProtoBase(std::move(name)) {}
    int parse(const JsonValue& value, std::ostream& err) override;
    using XProtoBase::parse;

    XProtoField result{"result", true, XPROTO_NUMBER, -1};
};

}  // namespace quorvel::xsig
