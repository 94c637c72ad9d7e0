// The JSON readers of the server list (the document itself and the TCP resolver's answer around
// it) and the shared JSON helpers the REST answers are read with. Checks what their headers
// promise: a document that fails leaves the lists as they were; a string member is a string.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "fuzz/fuzz_support.h"
#include "src/core/qvconfigsupport.h"
#include "src/core/qvdnsmanager.h"
#include "src/utils/qvlog.h"

namespace {

using namespace quorvel;
using quorvel::fuzz::require;

const char kKnownList[] =
    R"({"redud-im":{"hosts":[{"domain":"chat.example","port":"5222","protocol":"tcp"}]},)"
    R"("rest":{"hosts":[{"domain":"rest.example","port":"443","protocol":"https"}]}})";

std::vector<QVDNSManager::Host> hostsOf(QVDNSManager& manager, QVDNSManager::QVHostType type) {
    auto& list = manager.hosts(type);
    std::lock_guard<std::recursive_mutex> guard(list.mutex());
    return list.unsafe();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelError);
        return true;
    }();
    (void)quiet;
    quorvel::fuzz::Input input(data, size);
    const uint8_t kind = input.byte();
    std::string text = input.rest();

    if (kind % 3 == 0) {
        QVDNSManager manager(nullptr);
        require(manager.parseDnsServer(kKnownList, false)->mErrorCode == 0, "the known list parses");
        const auto chat = hostsOf(manager, QVDNSManager::HOST_IM);
        const auto rest = hostsOf(manager, QVDNSManager::HOST_REST);
        if (manager.parseDnsServer(text, false)->mErrorCode != 0) {
            require(hostsOf(manager, QVDNSManager::HOST_IM) == chat, "a failed document changed the chat hosts");
            require(hostsOf(manager, QVDNSManager::HOST_REST) == rest, "a failed document changed the REST hosts");
        }
    } else if (kind % 3 == 1) {
        QVDNSManager manager(nullptr);
        std::string answer = text;
        if (manager.parseBodyFromTCPDnsServer(answer)->mErrorCode == 0) manager.parseDnsServer(answer, false);
    } else {
        rapidjson::Document doc;
        if (cfg::parseJson(doc, text) && doc.IsObject()) {
            for (const char* key : {"access_token", "data", "error", "error_description"}) {
                if (const rapidjson::Value* v = cfg::stringMember(doc, key)) require(v->IsString(), "string member");
                if (const rapidjson::Value* v = cfg::objectMember(doc, key)) require(v->IsObject(), "object member");
            }
        }
    }
    return 0;
}
