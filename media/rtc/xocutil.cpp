/*
 * Reads typed values out of a dictionary, measures the CPU load of the process from its threads'
 * tick counts, and creates directory paths. The dictionary readers share one lookup and keep no
 * state. The load is the difference between two samples, the older of which is kept in a
 * process-wide variable under a mutex, so all callers share one measuring window and each
 * successful call starts the next.
 */
#include "media/rtc/xocutil.h"

#include "media/rtc/rtcconstants.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::media {
namespace {

using platform::QVValue;

// The pointer refers into dict itself, so it holds only while the dictionary lives unchanged. Null
// covers both a missing key and a value that is no dictionary.
const QVValue* lookup(const QVValue& dict, const std::string& key) {
    if (!dict.isDictionary()) return nullptr;
    auto it = dict.dictionary().find(key);
    return it == dict.dictionary().end() ? nullptr : &it->second;
}

// CPU ticks (user + system) of every thread of the process, by thread id.
bool readThreadTicks(std::map<long, uint64_t>& out) {
    out.clear();
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", e->d_name);
        FILE* f = std::fopen(path, "re");
        // A thread that cannot be read is left out rather than failing the whole sample.
        if (!f) continue;  // the thread ended meanwhile
        char line[1024];
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        // The name field may hold spaces and parentheses: fields start after the last ')'.
        const char* p = std::strrchr(line, ')');
        if (!p) continue;
        unsigned long utime = 0, stime = 0;
        // Fields after ')': state(3) ... utime(14) stime(15).
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) continue;
        out[std::strtol(e->d_name, nullptr, 10)] = static_cast<uint64_t>(utime) + stime;
    }
    closedir(dir);
    return true;
}

struct CpuSample {
    bool valid = false;
    std::chrono::steady_clock::time_point at;
    std::map<long, uint64_t> ticks;
};

// Held for a whole measurement, including the first call's sleep, so a parallel caller waits and
// then measures from the fresh sample.
std::mutex gCpuMutex;
CpuSample& gPrevious = *new CpuSample;  // never destroyed: a statistics task may run while the process exits


}  // namespace

bool XOCUtil::dictionaryGetBoolByKeyWithDefault(const QVValue& d, const std::string& key, bool def) {
    const QVValue* v = lookup(d, key);
    if (!v) return def;
    if (v->isNumber()) return v->boolValue();
    if (v->isText()) {
        const std::string& t = v->text();
        if (t == "true" || t == "TRUE" || t == "yes" || t == "YES") return true;
        // Other texts count as numbers: "2" is true, while "on" or "True" parse as 0 and give
        // false, not the default.
        return std::strtoll(t.c_str(), nullptr, 10) != 0;
    }
    return def;
}

int64_t XOCUtil::dictionaryGetLongByKeyWithDefault(const QVValue& d, const std::string& key, int64_t def) {
    const QVValue* v = lookup(d, key);
    if (!v) return def;
    if (v->isNumber()) return v->int64Value();
    // Parsing stops at the first character that is no digit: "12abc" gives 12 and "abc" gives 0,
    // not the default.
    if (v->isText()) return std::strtoll(v->text().c_str(), nullptr, 10);
    return def;
}

QVValue XOCUtil::dictionaryGetObjectByKeyWithDefault(const QVValue& d, const std::string& key, const QVValue& def) {
    const QVValue* v = lookup(d, key);
    return v ? *v : def;
}

int64_t XOCUtil::GetCpuUsagePercentage() {
    std::lock_guard<std::mutex> lock(gCpuMutex);
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return -1;
    CpuSample now;
    // The first call has nothing to compare with, so it takes a baseline and blocks for
    // kCpuFirstWindowMs before taking the second sample.
    if (!gPrevious.valid) {
        gPrevious.at = std::chrono::steady_clock::now();
        if (!readThreadTicks(gPrevious.ticks)) return -1;
        gPrevious.valid = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kCpuFirstWindowMs));
    }
    now.at = std::chrono::steady_clock::now();
    if (!readThreadTicks(now.ticks)) return -1;
    now.valid = true;
    double seconds = std::chrono::duration<double>(now.at - gPrevious.at).count();
    if (seconds <= 0) return -1;
    uint64_t delta = 0;
    for (const auto& [tid, ticks] : now.ticks) {
        auto it = gPrevious.ticks.find(tid);
        // A thread that started since the last sample counts with all its ticks. Ticks of a thread
        // that has ended are lost, because the loop goes through the current threads.
        uint64_t before = it == gPrevious.ticks.end() ? 0 : it->second;
        // A reused thread id can show fewer ticks than before; without this test the unsigned
        // subtraction would wrap to a huge value.
        if (ticks > before) delta += ticks - before;
    }
    gPrevious = std::move(now);
    // With 100 ticks per second, 300 ticks over 2 seconds are 3 CPU seconds, giving 150 percent.
    float percent = static_cast<float>(static_cast<double>(delta) / static_cast<double>(hz) / seconds * 100.0);
    return static_cast<int64_t>(std::lround(percent));
}

void XOCUtil::resetCpuSample() {
    std::lock_guard<std::mutex> lock(gCpuMutex);
    // Drops the baseline, so the next measurement takes its own short window again.
    gPrevious = CpuSample();
}

bool XOCUtil::makeDir(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" when find
        // returns npos and substr takes the whole path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (stat(partial.c_str(), &st) == 0) continue;
        // EEXIST means that someone else created the level since the stat above, which is just as
        // good.
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // The last check catches a path whose final level exists as something other than a directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quorvel::media
