// The one-time import of the previous version's settings file: the automatic-login flag, the
// user name and the password move into the current stores, then the file is deleted.

#include <plist/plist.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClientConstants.h"
#include "api/QVOptions.h"
#include "platform/credentialstore.h"
#include "platform/userdefaults.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

using quorvel::platform::CredentialStore;
using quorvel::platform::UserDefaults;

namespace {

// Owns a property-list node.
struct PlistNode {
    plist_t node = nullptr;
    ~PlistNode() {
        if (node) plist_free(node);
    }
};

// A text entry of the dictionary; empty when absent, not a text or holding a zero byte. (The
// text is read through its pointer and length: the copying reader of the library aborts on an
// embedded zero byte.)
std::string textEntry(plist_t dictionary, const char* key) {
    plist_t item = plist_dict_get_item(dictionary, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::string();
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    if (!value) return std::string();
    std::string text(value, static_cast<size_t>(length));
    if (text.find('\0') != std::string::npos) return std::string();
    return text;
}

// A number entry (a boolean included) as a flag; none when absent or not a number.
std::optional<bool> flagEntry(plist_t dictionary, const char* key) {
    plist_t item = plist_dict_get_item(dictionary, key);
    if (!item) return std::nullopt;
    switch (plist_get_node_type(item)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(item, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(item, &value);
            return value != 0;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(item, &value);
            return value != 0;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string QVOptions::previousVersionSettingsPath() {
    return QVStringUtil::homePath() + "/" + qvsdk::kPreviousVersionLibraryFolder + "/" +
           qvsdk::kPreviousVersionFolder + "/" + qvsdk::kPreviousVersionSettingsFile;
}

void QVOptions::configMigrationTo3() {
    const std::string path = previousVersionSettingsPath();
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return;
    auto* log = quorvel::QVLog::getInstance();
    if (S_ISREG(info.st_mode) && info.st_size <= qvsdk::kPreviousVersionSettingsMaxBytes) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        PlistNode root;
        if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root.node);
        if (root.node && plist_get_node_type(root.node) == PLIST_DICT && plist_dict_get_size(root.node) > 0) {
            UserDefaults& defaults = UserDefaults::standard();
            const std::optional<bool> autoLogin = flagEntry(root.node, "AutoLogin");
            if (autoLogin) defaults.setBool(qvsdk::kKeyAutoLogin, *autoLogin);
            if (autoLogin.value_or(false)) {
                const std::string name = textEntry(root.node, "username");
                const std::string encrypted = textEntry(root.node, "password");
                if (!name.empty() && !encrypted.empty()) {
                    defaults.setString(qvsdk::kKeyUsername, name);
                    // The password goes to the credential store only, never to the defaults.
                    const std::optional<std::string> password = QVStringUtil::aes256Base64Decrypt(encrypted);
                    CredentialStore& store = CredentialStore::standard();
                    const bool stored = password && !password->empty() ? store.setString(qvsdk::kKeyPassword, *password)
                                                                        : store.remove({qvsdk::kKeyPassword});
                    if (!stored) log->getErrorLogStream() << "QVOptions: the imported login could not be stored";
                    if (!password || password->empty()) {
                        log->getWarningLogStream() << "QVOptions: the previous version's password could not be read";
                    }
                }
            }
        } else {
            log->getWarningLogStream() << "QVOptions: the previous version's settings file holds nothing usable";
        }
    } else {
        log->getWarningLogStream() << "QVOptions: the previous version's settings file is not a readable file";
    }
    // Deleted also when nothing in it was usable, so the import runs once.
    if (!quorvel::QVPathUtil::removeFile(path)) {
        log->getErrorLogStream() << "QVOptions: the previous version's settings file could not be deleted";
    }
}
