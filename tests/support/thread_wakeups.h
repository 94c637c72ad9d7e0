#pragma once
// Wake-ups of this process's threads, read from the kernel's context-switch counters
// (/proc/self/task/<tid>/status). A thread that sleeps and is woken again gives up the processor
// once for each wake-up: its voluntary switches count its wake-ups. Header-only, for the tests and
// the benchmarks alike.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace threadwakeups {

struct ThreadCounters {
    std::string name;
    uint64_t voluntary = 0;
    char state = '?';  // the kernel's run state: 'R' running, 'S' or 'D' asleep, ...
};

// Every live thread of the process by its id.
inline std::map<pid_t, ThreadCounters> sampleThreads() {
    std::map<pid_t, ThreadCounters> threads;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return threads;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        ThreadCounters counters;
        bool found = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) {
                std::istringstream in(line.substr(5));
                std::getline(in >> std::ws, counters.name);
            } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                counters.voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
                found = true;
            }
        }
        // The state stands after the name in parentheses (which may itself hold any character).
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string statLine;
        std::getline(stat, statLine);
        const size_t close = statLine.rfind(')');
        if (close != std::string::npos && close + 2 < statLine.size()) counters.state = statLine[close + 2];
        if (found) threads.emplace(tid, std::move(counters));
    }
    closedir(dir);
    return threads;
}

// Wake-ups between two samples, summed by thread name, over the threads that `counted` accepts
// (a thread started between the samples counts from zero; one that ended is not seen).
inline std::map<std::string, uint64_t> wakeupsBetween(const std::map<pid_t, ThreadCounters>& before,
                                                      const std::map<pid_t, ThreadCounters>& after,
                                                      const std::function<bool(pid_t, const std::string&)>& counted) {
    std::map<std::string, uint64_t> byName;
    for (const auto& [tid, now] : after) {
        if (!counted(tid, now.name)) continue;
        auto earlier = before.find(tid);
        const uint64_t start = earlier == before.end() ? 0 : earlier->second.voluntary;
        if (now.voluntary > start) byName[now.name] += now.voluntary - start;
    }
    return byName;
}

// A sample taken while every thread that `counted` accepts is asleep and stays so for a moment
// (its switch counter unchanged across two looks), so that a thread still finishing earlier work
// when the sample is taken does not count that work's end as a wake-up. Empty when the threads
// did not all fall asleep within `timeout`.
inline std::map<pid_t, ThreadCounters> sampleWhenAsleep(const std::function<bool(pid_t, const std::string&)>& counted,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto earlier = sampleThreads();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto now = sampleThreads();
        bool asleep = true;
        for (const auto& [tid, counters] : now) {
            if (!counted(tid, counters.name)) continue;
            auto before = earlier.find(tid);
            if ((counters.state != 'S' && counters.state != 'D') || before == earlier.end() ||
                before->second.voluntary != counters.voluntary) {
                asleep = false;
                break;
            }
        }
        if (asleep) return now;
        earlier = std::move(now);
    }
    return {};
}

inline uint64_t total(const std::map<std::string, uint64_t>& byName) {
    uint64_t sum = 0;
    for (const auto& [name, count] : byName) sum += count;
    return sum;
}

inline std::string describe(const std::map<std::string, uint64_t>& byName) {
    std::string text;
    for (const auto& [name, count] : byName) {
        if (!text.empty()) text += ", ";
        text += name + " " + std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

}  // namespace threadwakeups
