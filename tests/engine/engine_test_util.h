#pragma once
// Helpers of the engine suites: a log hook that collects lines for one test.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/rtclog.h"

namespace quorvel::engine::test {

struct LoggedLine {
    int32_t severity;
    std::string text;
};

// Installs a hook that records every line, with the engine's level at error (severity 4);
// restores the previous hook and levels at the end of the scope.
class LogCollector {
public:
    LogCollector() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        setMinDebugLogLevel(3);
        rtc_set_log_func(&LogCollector::hook);
    }
    ~LogCollector() = default;

    std::vector<LoggedLine> all() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    bool contains(const std::string& part) const {
        for (const auto& l : all()) {
            if (l.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : all()) {
            if (l.text.find(part) != std::string::npos) ++n;
        }
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    static void hook(int32_t severity, const char* text, int32_t length) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back({severity, std::string(text, static_cast<size_t>(length))});
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LoggedLine>& lines() {
        static std::vector<LoggedLine> v;
        return v;
    }
    ScopedLogSettings restore_;
};

}  // namespace quorvel::engine::test
