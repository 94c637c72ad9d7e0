#pragma once
// Media utility functions shared by the RTC layer and the media manager: typed reads from a
// configuration dictionary with a default, the process's CPU load, and making a directory path.

#include <cstdint>
#include <string>

#include "platform/qvvalue.h"

namespace quorvel::media {

class XOCUtil {
public:
    // The value under the key read as the asked type (a number converts; a text is parsed as a
    // number, "true"/"yes" reading as true); the default only when the key is absent or holds
    // neither a number nor a text.
    static bool dictionaryGetBoolByKeyWithDefault(const platform::QVValue& dictionary, const std::string& key,
                                                  bool defaultValue);
    static int64_t dictionaryGetLongByKeyWithDefault(const platform::QVValue& dictionary, const std::string& key,
                                                     int64_t defaultValue);
    static platform::QVValue dictionaryGetObjectByKeyWithDefault(const platform::QVValue& dictionary,
                                                                 const std::string& key,
                                                                 const platform::QVValue& defaultValue);

    // CPU load of the whole process in percent of one core, summed over its threads and rounded
    // (above 100 with several busy cores); -1 when it cannot be measured. Threads' times come
    // from /proc/self/task/*/stat; the load is measured since the previous call (the first call
    // measures over a short window of its own).
    static int64_t GetCpuUsagePercentage();
    // Forgets the previous sample (tests).
    static void resetCpuSample();

    // Makes sure a directory exists at the path, creating missing levels with mode 0700. A path
    // that exists as something else is not replaced. Failures are not reported (false).
    static bool makeDir(const std::string& path);
};

}  // namespace quorvel::media
