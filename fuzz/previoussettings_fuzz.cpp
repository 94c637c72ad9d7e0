// The import of the previous version's settings file over any bytes (XML or binary property
// lists): it must never crash or hang, and the file is gone afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVOptions.h"
#include "fuzz/fuzz_support.h"
#include "platform/userdefaults.h"

namespace {

const std::string& folder() {
    static const std::string path = [] {
        const std::string made = "/tmp/previoussettings_fuzz_" + std::to_string(::getpid());
        // Removed when the run ends.
        static struct Remover {
            std::string path;
            ~Remover() {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover{made};
        std::filesystem::create_directories(made + "/home/Library/quorvelDB");
        quorvel::platform::UserDefaults::setStandardDirectory(made + "/defaults");
        QVStringUtil::setHomePath(made + "/home");
        const std::string key = "AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEf";
        QVStringUtil::setPreviousVersionKey(std::vector<uint8_t>(key.begin(), key.end()));
        return made;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    folder();
    const std::string settings = QVOptions::previousVersionSettingsPath();
    {
        std::ofstream out(settings, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    QVOptions::init();
    struct stat info{};
    quorvel::fuzz::require(::lstat(settings.c_str(), &info) != 0, "the settings file is gone");
    return 0;
}
