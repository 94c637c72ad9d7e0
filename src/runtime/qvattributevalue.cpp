/*
 * Turns a value kept as text plus a type tag back into a typed one when it is written out, either
 * as one JSON value or as one SQL parameter. Both exits switch on the tag and parse the text at
 * that point; the list kind alone reads mList instead. The tag picks the number width, so a new
 * tag needs a case in both switches, otherwise both calls give false for it.
 */
#include "src/runtime/qvattributevalue.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

namespace quorvel {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

int readInt(const std::string& text) { return QVStringConvert::convertFromString<int>(text); }

double readDouble(const std::string& text) { return QVStringConvert::convertFromString<double>(text); }

}  // namespace

// The caller must pass a JsonWriter, since the void pointer is cast unchecked. One call emits one
// complete JSON value, so inside an object the key has to be written first.
bool QVAttributeValue::write(void* writerPointer) const {
    if (!writerPointer) return false;
    auto& writer = *static_cast<JsonWriter*>(writerPointer);
    switch (mType) {
    case ATTR_BOOL:
        writer.Bool(value<bool>());
        return true;
    case ATTR_CHAR:
    case ATTR_UCHAR:
    case ATTR_SHORT:
    case ATTR_USHORT:
    case ATTR_INT:
        writer.Int(readInt(mText));
        return true;
    // Needs its own case: 4000000000 is a valid unsigned value but does not fit the int used
    // above.
    case ATTR_UINT:
        writer.Uint(QVStringConvert::convertFromString<unsigned int>(mText));
        return true;
    case ATTR_INT64:
        writer.Int64(QVStringConvert::convertFromString<int64_t>(mText));
        return true;
    case ATTR_UINT64:
        writer.Uint64(QVStringConvert::convertFromString<uint64_t>(mText));
        return true;
    case ATTR_FLOAT:
    case ATTR_DOUBLE: {
        const double number = readDouble(mText);
        // JSON has no infinities or NaN; such a value is written as null so the document
        // stays well formed.
        if (!std::isfinite(number)) {
            writer.Null();
        } else {
            writer.Double(number);
        }
        return true;
    }
    case ATTR_STRING:
        // The explicit length keeps zero bytes inside the text from cutting it short.
        writer.String(mText.data(), static_cast<rapidjson::SizeType>(mText.size()));
        return true;
    case ATTR_STRVECTOR:
        writer.StartArray();
        for (const auto& item : mList) {
            writer.String(item.data(), static_cast<rapidjson::SizeType>(item.size()));
        }
        writer.EndArray();
        return true;
    // JSON text goes out as a quoted string, not as a nested object: {"a":1} becomes "{\"a\":1}",
    // and the reader has to parse it a second time.
    case ATTR_JSONSTRING:
        writer.String(mText.data(), static_cast<rapidjson::SizeType>(mText.size()));
        return true;
    case ATTR_NULLOBJ:
        writer.Null();
        return true;
    }
    return false;
}

bool QVAttributeValue::bind(void* statementPointer, int index) const {
    if (!statementPointer) return false;
    auto* statement = static_cast<sqlite3_stmt*>(statementPointer);
    // Survives only when the tag matches no case, which makes the final comparison give false.
    int rc = SQLITE_MISUSE;
    switch (mType) {
    case ATTR_BOOL:
        rc = sqlite3_bind_int(statement, index, value<bool>() ? 1 : 0);
        break;
    case ATTR_CHAR:
    case ATTR_UCHAR:
    case ATTR_SHORT:
    case ATTR_USHORT:
    case ATTR_INT:
        rc = sqlite3_bind_int(statement, index, readInt(mText));
        break;
    case ATTR_UINT:
        // Every unsigned 32-bit value fits a 64-bit integer as it is.
        rc = sqlite3_bind_int64(statement, index,
                                static_cast<sqlite3_int64>(QVStringConvert::convertFromString<unsigned int>(mText)));
        break;
    case ATTR_INT64:
        rc = sqlite3_bind_int64(statement, index, QVStringConvert::convertFromString<int64_t>(mText));
        break;
    // Values from 9223372036854775808 up look negative to SQL, 18446744073709551615 being -1, so
    // sorting and comparing inside SQLite do not follow unsigned order.
    case ATTR_UINT64:
        // Stored with the same bits: reading the column back as unsigned 64-bit gives the value.
        rc = sqlite3_bind_int64(statement, index,
                                static_cast<sqlite3_int64>(QVStringConvert::convertFromString<uint64_t>(mText)));
        break;
    case ATTR_FLOAT:
    case ATTR_DOUBLE:
        rc = sqlite3_bind_double(statement, index, readDouble(mText));
        break;
    case ATTR_STRING:
    case ATTR_JSONSTRING: {
        // The length is handed to SQLite as an int, so a longer text is refused before the cast.
        if (mText.size() > static_cast<size_t>(INT_MAX)) return false;
        // A private copy that SQLite releases when it no longer needs it (also on failure).
        char* copy = static_cast<char*>(std::malloc(mText.size() + 1));
        if (!copy) return false;
        std::memcpy(copy, mText.data(), mText.size());
        // The terminator is not counted in the bound length. Because the copy is never null, an
        // empty text is bound as an empty string, not as NULL.
        copy[mText.size()] = '\0';
        rc = sqlite3_bind_text(statement, index, copy, static_cast<int>(mText.size()), std::free);
        break;
    }
    case ATTR_NULLOBJ:
        rc = sqlite3_bind_null(statement, index);
        break;
    case ATTR_STRVECTOR:
        return false;
    }
    return rc == SQLITE_OK;
}

}  // namespace quorvel
