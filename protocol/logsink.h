#pragma once
// Log lines of the protocol layer, fanned out to registered handlers by level and area.

#include <map>
#include <string>

namespace quorvel::protocol {

enum LogLevel : int {
    LogLevelDebug = 0,
    LogLevelWarning = 1,
    LogLevelError = 2,
};

// Bit values; a handler's area mask selects the areas it hears.
enum LogArea : int {
    LogAreaSession = 1,     // protocol session and frame parser
    LogAreaConnection = 2,  // TCP connection
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void handleLog(LogLevel level, LogArea area, const std::string& message) = 0;
    // Whether a line of `level` would be written now (a handler that forwards to a log whose level
    // changes at run time answers with that log's level check). Asked by LogSink::hears before a
    // costly line is built.
    virtual bool writesLevel(LogLevel) const { return true; }
};

class LogSink {
public:
    virtual ~LogSink();

    // Adds the handler, or replaces its level and mask when it is already registered. A null
    // handler is ignored.
    void registerLogHandler(LogLevel minimum, int areaMask, LogHandler* handler);
    void removeLogHandler(LogHandler* handler);

    // Calls every handler, in the order of their addresses, whose minimum level is at most `level`
    // and whose mask shares a bit with `area`.
    void log(LogLevel level, LogArea area, const std::string& message) const;

    // Whether a line of this level and area would reach any handler that writes it now.
    bool hears(LogLevel level, LogArea area) const;

private:
    struct Filter {
        int minimumLevel;
        int areaMask;
    };
    // Not locked: handlers are registered and removed while the link is idle.
    std::map<LogHandler*, Filter> handlers_;
};

}  // namespace quorvel::protocol
