// The client object's login statistics and network context, sent to the chat server after a
// login as two presence reports. The context's carrier codes, Wi-Fi name and location come from
// the platform's optional system-bus sources; each one that is missing only shortens the report.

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
#include "platform/location.h"
#include "platform/networkcontext.h"
#include "platform/platformconstants.h"
#include "src/core/qvchatclient.h"
#include "src/utils/qvlog.h"

using quorvel::platform::BlockingScope;
using quorvel::platform::DispatchQueue;
using quorvel::platform::LocationRequest;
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
    auto options = this->options();
    // The position only when the application allows it; otherwise the context goes out at once.
    auto request = options && options->allowLocationReport() ? std::make_shared<LocationRequest>() : nullptr;
    uint64_t session = 0;
    {
        std::lock_guard<std::mutex> g(_appState->lock);
        // A fix still awaited for the previous login is not wanted any more.
        if (_appState->locationRequest) _appState->locationRequest->cancel();
        _appState->locationRequest = request;
        session = ++_appState->contextSession;
    }
    if (!request) {
        _sendContextInfo({}, session);
        return;
    }
    std::weak_ptr<QVClient> weak = weak_from_this();
    DispatchQueue::global()->async([weak, request, session, applicationId = executableName()] {
        std::optional<quorvel::platform::LocationFix> fix;
        {
            BlockingScope blocking;
            fix = request->run(applicationId, quorvel::platform::kLocationFixTimeoutMs);
        }
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> g(self->_appState->lock);
            if (self->_appState->locationRequest == request) self->_appState->locationRequest.reset();
            // Ended by a logout or replaced by the next login: nothing more to read or send.
            if (self->_appState->contextSession != session) return;
        }
        // A refusal, a failure or no fix in time: the context without a position.
        QVValue::Dictionary info;
        if (fix) {
            info["lon"] = QVValue::float64(fix->longitude);
            info["lat"] = QVValue::float64(fix->latitude);
        }
        self->_sendContextInfo(info, session);
    });
}

void QVClient::_stopSetupLocationInfo() {
    std::lock_guard<std::mutex> g(_appState->lock);
    if (_appState->locationRequest) _appState->locationRequest->cancel();
    _appState->locationRequest.reset();
    ++_appState->contextSession;
}

void QVClient::setLocationInfo(const QVValue::Dictionary& info) {
    uint64_t session = 0;
    {
        std::lock_guard<std::mutex> g(_appState->lock);
        session = _appState->contextSession;
    }
    _sendContextInfo(info, session);
}

void QVClient::_sendContextInfo(const QVValue::Dictionary& info, uint64_t contextSession) {
    std::weak_ptr<QVClient> weak = weak_from_this();
    qvsdk::asyncWaitingTask([weak, info, contextSession] {
        auto self = weak.lock();
        if (!self) return;
        QVValue::Dictionary entries = info;
        {
            // Each system-bus reading waits a few seconds at most for an absent or stuck service.
            BlockingScope blocking;
            const quorvel::platform::CarrierCodes carrier = quorvel::platform::NetworkContext::carrierCodes();
            putIfNotEmpty(entries, "mcc", carrier.mcc);
            putIfNotEmpty(entries, "mnc", carrier.mnc);
            putIfNotEmpty(entries, "wifissid", quorvel::platform::NetworkContext::wifiSsid());
        }
        {
            std::lock_guard<std::mutex> g(self->_appState->lock);
            // The login it belongs to has ended, or a newer report has started.
            if (self->_appState->contextSession != contextSession) return;
        }
        const std::string text = prettyJson(entries);
        if (quorvel::QVChatClient* core = self->_core()) core->setPresence(text);
    });
}
