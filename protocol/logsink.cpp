/*
 * Fans log lines out synchronously to handlers the sink does not own, so a handler must be removed
 * before it is destroyed.
 */
#include "protocol/logsink.h"

namespace quorvel::protocol {

LogSink::~LogSink() = default;

void LogSink::registerLogHandler(LogLevel minimum, int areaMask, LogHandler* handler) {
    if (!handler) return;
    handlers_[handler] = Filter{minimum, areaMask};
}

void LogSink::removeLogHandler(LogHandler* handler) { handlers_.erase(handler); }

void LogSink::log(LogLevel level, LogArea area, const std::string& message) const {
    for (const auto& [handler, filter] : handlers_) {
        if (level >= filter.minimumLevel && (area & filter.areaMask) != 0) handler->handleLog(level, area, message);
    }
}

bool LogSink::hears(LogLevel level, LogArea area) const {
    for (const auto& [handler, filter] : handlers_) {
        // writesLevel() is asked last, so a handler filtered out by level or area is not
        // consulted; log() does not ask it.
        if (level >= filter.minimumLevel && (area & filter.areaMask) != 0 && handler->writesLevel(level)) return true;
    }
    return false;
}

}  // namespace quorvel::protocol
