#pragma once
// Helpers shared by the configuration manager, the REST account calls and the
// server list: log streams (which escape control characters themselves), JSON
// reading and small files.

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "src/utils/qvlog.h"

#define QVCFG_LOG ::quorvel::QVLog::getInstance()->getLogStream()
#define QVCFG_LOG_ERROR ::quorvel::QVLog::getInstance()->getErrorLogStream()
#define QVCFG_LOG_WARN ::quorvel::QVLog::getInstance()->getWarningLogStream()
#define QVCFG_LOG_DEBUG ::quorvel::QVLog::getInstance()->getDebugLogStream()

namespace quorvel::cfg {

// Parses JSON text from the network or a file without recursion (deep nesting
// cannot exhaust the stack). False when it does not parse.
bool parseJson(rapidjson::Document& doc, const std::string& text);

// The string member `key` of `object`, or nullptr when absent or not a string.
const rapidjson::Value* stringMember(const rapidjson::Value& object, const char* key);
// The object member `key`, or nullptr when absent or not an object.
const rapidjson::Value* objectMember(const rapidjson::Value& object, const char* key);

// Leading decimal digits of `text` (optional blanks and sign first) as an int,
// clamped to the int range; `fallback` when no digit comes first.
int decimalInt(const std::string& text, int fallback);

// Reads a whole file; false when it cannot be opened.
bool readWholeFile(const std::string& path, std::string& content);
// Creates or truncates `path` (mode 0600 when created) and writes `content`; false on failure.
bool writeWholeFile(const std::string& path, const std::string& content);

// Milliseconds since the epoch.
int64_t nowMs();

}  // namespace quorvel::cfg
