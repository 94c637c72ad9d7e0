// The client object's login statistics and network context, sent to the chat server after a
// login as two presence reports.

#include <errno.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <unistd.h>

#include <climits>

#include "api/Helper/QVWaitingTask.h"
#include "api/QVClient.h"
#include "api/QVClientAppState.h"
#include "api/QVClientConstants.h"
#include "platform/deviceinfo.h"
#include "platform/dispatch.h"
#include "src/core/qvchatclient.h"
#include "src/utils/qvlog.h"

using quorvel::platform::DispatchQueue;
using quorvel::platform::QVValue;

namespace {

// The name of the running executable.
std::string executableName() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string name;
    if (length > 0) {
        name.assign(path, static_cast<size_t>(length));
    } else if (program_invocation_name) {
        name = program_invocation_name;
    }
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Pretty-printed JSON of a flat dictionary of texts and numbers; empty when it cannot be written.
std::string prettyJson(const QVValue::Dictionary& entries) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    bool ok = writer.StartObject();
    for (const auto& [key, value] : entries) {
        ok = ok && writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        if (value.isText()) {
            ok = ok && writer.String(value.text().data(), static_cast<rapidjson::SizeType>(value.text().size()));
        } else if (value.isNumber()) {
            ok = ok && writer.Double(value.doubleValue());
        } else {
            ok = ok && writer.Null();
        }
    }
    ok = ok && writer.EndObject();
    return ok ? std::string(buffer.GetString(), buffer.GetSize()) : std::string();
}

void putIfNotEmpty(QVValue::Dictionary& entries, const char* key, const std::string& value) {
    if (!value.empty()) entries[key] = value;
}

}  // namespace

void QVClient::setDeviceIdentifierProvider(std::function<std::string()> provider) {
    std::lock_guard<std::mutex> g(_appState->lock);
    _appState->identifierProvider = std::move(provider);
}

void QVClient::_sendLoginStatisticsWithUsername(const std::string& username) {
    quorvel::QVChatClient* core = _core();
    if (!core) return;
    std::function<std::string()> provider;
    {
        std::lock_guard<std::mutex> g(_appState->lock);
        provider = _appState->identifierProvider;
    }
    QVValue::Dictionary entries;
    if (provider) putIfNotEmpty(entries, "deviceid", provider());
    putIfNotEmpty(entries, "app-id", executableName());
    putIfNotEmpty(entries, "hid", username);
    entries["os"] = qvsdk::kStatisticsOs;
    putIfNotEmpty(entries, "os-version", quorvel::platform::DeviceInfo::systemVersion());
    putIfNotEmpty(entries, "model", quorvel::platform::DeviceInfo::model());
    putIfNotEmpty(entries, "device_name", quorvel::platform::DeviceInfo::deviceName());
    core->setPresence(prettyJson(entries));
}

bool QVClient::_locationReportDisabled() const {
    auto options = this->options();
    auto extension = options ? options->extension() : std::nullopt;
    if (!extension) return false;
    const auto it = extension->find(qvsdk::kExtensionDisableLocation);
    return it != extension->end() && it->second.isNumber() && it->second.boolValue();
}

void QVClient::_startSetupLocationInfo() {
    // No location service here: the context goes out at once without a position.
    setLocationInfo({});
}

void QVClient::setLocationInfo(const QVValue::Dictionary& info) {
    std::weak_ptr<QVClient> weak = weak_from_this();
    qvsdk::asyncWaitingTask([weak, info] {
        auto self = weak.lock();
        if (!self) return;
        // No carrier codes and no Wi-Fi name are known on this platform: only the given entries.
        const std::string text = prettyJson(info);
        if (quorvel::QVChatClient* core = self->_core()) core->setPresence(text);
    });
}
