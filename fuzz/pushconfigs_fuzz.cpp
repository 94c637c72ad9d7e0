// The push settings reader and the redaction of logged settings answers. Checks what the headers
// promise: a record read from any text has a known status, whole-day hours for status 0, and no
// empty ignored id; its update parameters never carry ignore keys; a redacted answer that is JSON
// keeps no token member's value.

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "fuzz/fuzz_support.h"
#include "src/push/qvpushconfigs.h"
#include "src/push/qvpushmanager.h"
#include "src/utils/qvlog.h"

namespace {

using namespace quorvel;
using quorvel::fuzz::require;

// True when an object member whose name holds "token" still has a value other than "***".
bool tokenLeft(const rapidjson::Value& value, int depth) {
    if (depth > 40) return false;
    if (value.IsObject()) {
        for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            const std::string name(it->name.GetString(), it->name.GetStringLength());
            if (name.find("token") != std::string::npos &&
                !(it->value.IsString() && std::string(it->value.GetString()) == "***")) {
                return true;
            }
            if (tokenLeft(it->value, depth + 1)) return true;
        }
    } else if (value.IsArray()) {
        for (const auto& item : value.GetArray()) {
            if (tokenLeft(item, depth + 1)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelError);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (auto configs = QVPushConfigs::pushConfigsFromString(text)) {
        const int status = configs->getDisplayStatus();
        require(status == 0 || status == 1 || status == 2, "status is 0, 1 or 2");
        if (status == 0) {
            require(configs->getNoDisturbingStartHour() == 0 && configs->getNoDisturbingEndHour() == 24,
                    "a whole day runs from 0 to 24");
        }
        if (status == 2) {
            require(configs->getNoDisturbingStartHour() == -1 && configs->getNoDisturbingEndHour() == -1,
                    "no hours while off");
        }
        for (const auto& id : configs->getIgnoredGroupIds()) require(!id.empty(), "no empty group id");
        for (const auto& [key, value] : configs->toParametersWithoutIgnoredGroupIds()) {
            require(key.rfind(kPushIgnoreGroupPrefix, 0) != 0, "no ignore key among the parameters");
        }
    }

    const std::string redacted = QVPushManager::redactAnswer(text, {});
    rapidjson::Document doc;
    doc.Parse(redacted.c_str(), redacted.size());
    if (!doc.HasParseError()) {
        rapidjson::Document original;
        original.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
        // Only an answer the redaction could read is promised to come out clean.
        if (!original.HasParseError() && (original.IsObject() || original.IsArray())) {
            require(!tokenLeft(std::as_const(doc), 0), "no token value is left in a redacted answer");
        }
    }
    return 0;
}
