/*
 * Loads key/value settings from a JSON file into a map, writes that map back on request, and
 * answers questions about the shared configuration record, putting defaults in place of empty
 * texts. The record has to be set first, because the file's folders are read from it, and the
 * server-list manager is created only after the file has been handled. Encryption info passes
 * straight through to the database, while the login info is cleared here under its own lock.
 */
#include "src/core/qvconfigmanager.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/core/qvconfigsupport.h"
#include "src/core/qvdnsmanager.h"
#include "src/utils/qvutil.h"

namespace quorvel {

QVConfigManager::QVConfigManager(std::shared_ptr<QVDatabaseInterface> database, std::shared_ptr<QVPathUtil> pathUtil)
    : mDatabase(std::move(database)), mPathUtil(std::move(pathUtil)) {}

QVConfigManager::~QVConfigManager() {
    // Released while the other members still exist, because init gave this manager a raw pointer
    // to the object being destroyed.
    mDnsManager.reset();
}

void QVConfigManager::init(std::shared_ptr<QVChatConfigs> configs) {
    QVCFG_LOG << "dns config mode is "
              << ((configs && configs->privateConfigs()->enableDnsConfig) ? 1 : 0);
    // Must come before the paths below are built: workPath and resourcePath read the record
    // through getChatConfigs.
    updateChatConfigs(configs);
    QVCFG_LOG_DEBUG << "QVConfigManager::init() ";

    std::string text;
    const std::string workFile = workPath() + "/" + CONFIG_FILE;
    if (!cfg::readWholeFile(workFile, text)) {
        const std::string resourceFile = resourcePath() + "/" + CONFIG_FILE;
        if (cfg::readWholeFile(resourceFile, text)) {
            // The work folder keeps its own copy from now on.
            cfg::writeWholeFile(workFile, text);
        } else {
            // Drops whatever a failed read may have left, so the empty check below skips parsing.
            text.clear();
        }
    }

    if (text.empty()) {
        QVCFG_LOG << "No config file, do nothing";
    } else {
        rapidjson::Document parsed;
        const rapidjson::Document& doc = parsed;  // const iterators compare unambiguously
        // Text that does not parse, or whose root is not an object, adds nothing to the map;
        // start-up goes on regardless.
        if (cfg::parseJson(parsed, text) && doc.IsObject()) {
            for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
                const std::string key(it->name.GetString(), it->name.GetStringLength());
                const rapidjson::Value& v = it->value;
                // The JSON type picks the stored type: 5 is kept as int, 5.0 as double. A whole
                // number beyond int, such as 3000000000, passes neither IsInt nor IsDouble, so it
                // is logged and skipped, as are null, arrays and nested objects.
                if (v.IsString()) {
                    setConfig<std::string>(key, std::string(v.GetString(), v.GetStringLength()));
                } else if (v.IsBool()) {
                    setConfig<bool>(key, v.GetBool());
                } else if (v.IsInt()) {
                    setConfig<int>(key, v.GetInt());
                } else if (v.IsDouble()) {
                    setConfig<double>(key, v.GetDouble());
                } else {
                    QVCFG_LOG_ERROR << "Error: not supported type: " << static_cast<int>(v.GetType());
                }
            }
            DumpConfig();
        }
    }

    mDnsManager = std::make_shared<QVDNSManager>(this);
}

// Changes the map only; the file keeps the key until saveConfigs rewrites it.
void QVConfigManager::removeConfig(const std::string& key) { mConfigMap.erase(key); }

void QVConfigManager::clearConfigs() { mConfigMap.clear(); }

void QVConfigManager::saveConfigs() {
    QVCFG_LOG_DEBUG << "saveConfigs()";
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> pretty(buffer);
    pretty.SetIndent(' ', 4);
    pretty.StartObject();
    {
        // Held for the whole walk, since unsafe() is used to iterate the map directly. The block
        // ends before the file is written, so disk work does not hold up other users of the map.
        std::lock_guard<std::recursive_mutex> g(mConfigMap.mutex());
        for (const auto& [key, value] : mConfigMap.unsafe()) {
            // Each value is written on its own and then placed into the object,
            // so that a refused value leaves no member without a value.
            rapidjson::StringBuffer one;
            rapidjson::Writer<rapidjson::StringBuffer> writer(one);
            if (!value || !value->write(&writer)) {
                QVCFG_LOG_ERROR << "Error: unkown type";
                continue;
            }
            pretty.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
            // The text is finished JSON, quotes included for a string, and is copied as it stands;
            // the type argument does not alter the output.
            pretty.RawValue(one.GetString(), one.GetSize(), rapidjson::kNumberType);
        }
    }
    pretty.EndObject();
    const std::string json(buffer.GetString(), buffer.GetSize());
    QVCFG_LOG_DEBUG << "write to config file: " << json;
    cfg::writeWholeFile(workPath() + "/" + CONFIG_FILE, json);
}

void QVConfigManager::DumpConfig() {
    QVCFG_LOG_DEBUG << "----------------------begin of config----------------------";
    {
        std::lock_guard<std::recursive_mutex> g(mConfigMap.mutex());
        for (const auto& [key, value] : mConfigMap.unsafe()) {
            if (!value) continue;
            if (value->is<int>()) {
                QVCFG_LOG_DEBUG << "key: " << key << " value: " << value->value<int>();
            } else if (value->is<bool>()) {
                QVCFG_LOG_DEBUG << "key: " << key << " value: " << (value->value<bool>() ? 1 : 0);
            } else if (value->is<double>()) {
                QVCFG_LOG_DEBUG << "key: " << key << " value: " << value->value<double>();
            } else if (value->is<std::string>()) {
                QVCFG_LOG_DEBUG << "key: " << key
                                << " value: " << value->value<std::string>();
            } else {
                QVCFG_LOG_ERROR << "Error: unkown type";
            }
        }
    }
    QVCFG_LOG_DEBUG << "----------------------end of config----------------------";
}

std::string QVConfigManager::resourcePath() const {
    auto c = getChatConfigs();
    return c ? c->resourcePath.get() : std::string();
}

std::string QVConfigManager::workPath() const {
    auto c = getChatConfigs();
    return c ? c->workPath.get() : std::string();
}

std::string QVConfigManager::appKey() const {
    auto c = getChatConfigs();
    return c ? c->appKey.get() : std::string();
}

// Derives the log and download folders from the record again, redirects the log, then swaps in a
// newly built path object instead of altering the old one. Without a record, nothing changes.
void QVConfigManager::updatePaths() {
    auto c = getChatConfigs();
    if (!c) return;
    auto paths = std::make_shared<QVPathUtil>(c->workPath.get(), c->logPath.get(), c->downloadPath.get());
    QVLog::getInstance()->setEnableConsoleLog(c->enableConsoleLog.load());
    QVLog::getInstance()->setLogPath(paths->logPath());
    QVCFG_LOG << "QVConfigManager::onInit(): logPath: " << paths->logPath();
    mPathUtil.set(paths);
}

bool QVConfigManager::sandbox() const {
    auto c = getChatConfigs();
    return c && c->isSandboxMode.load();
}

// The default also applies when there is no record, so callers get it in both cases.
std::string QVConfigManager::sdkVersion() const {
    auto c = getChatConfigs();
    std::string v = c ? c->sdkVersion.get() : std::string();
    return v.empty() ? REDUD_VERSION : v;
}

std::string QVConfigManager::clientResource() const {
    auto c = getChatConfigs();
    std::string v = c ? c->clientResource.get() : std::string();
    return v.empty() ? DEFAULT_RESOURCE : v;
}

std::string QVConfigManager::chatDomain() const {
    auto c = getChatConfigs();
    std::string v = c ? c->privateConfigs()->chatDomain.get() : std::string();
    return v.empty() ? DEFAULT_CHATDOMAIN : v;
}

std::string QVConfigManager::groupDomain() const {
    auto c = getChatConfigs();
    std::string v = c ? c->privateConfigs()->groupDomain.get() : std::string();
    return v.empty() ? DEFAULT_GROUPDOMAIN : v;
}

// Stores the lowercased text both here and in the record, so clientResource() returns it from then
// on: "Phone_A" becomes "phone_a". An empty text makes clientResource() fall back to
// DEFAULT_RESOURCE.
void QVConfigManager::setDeviceResource(const std::string& resource) {
    const std::string lowered = QVStringUtil::lowercaseString(resource);
    mDeviceResource.set(lowered);
    if (auto c = getChatConfigs()) c->clientResource = lowered;
}

// Clears name, password, token and save time under one lock, so code holding mTokenMutex never
// finds a half-cleared login.
void QVConfigManager::clearLoginInfo() {
    std::lock_guard<std::recursive_mutex> g(mTokenMutex);
    mLoginInfo.userName = std::string();
    mLoginInfo.password = std::string();
    mLoginInfo.token = std::string();
    mTokenSaveTime.store(0);
}

// Without a database both arguments keep the caller's values, so set them before the call.
void QVConfigManager::encryptionInfo(std::string& publicKey, int& encryptType) {
    if (mDatabase) mDatabase->getEncryptionInfo(publicKey, encryptType);
}

// Without a database the values are dropped silently.
void QVConfigManager::setEncryptionInfo(const std::string& publicKey, const int& encryptType) {
    if (mDatabase) mDatabase->saveEncryptionInfo(publicKey, encryptType);
}

}  // namespace quorvel
