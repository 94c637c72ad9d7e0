#pragma once
// The public interface's way into the core log.

#include <string>

#include "include/lumatrine/export.h"

class QV_EXPORT QVLog {
public:
    // One line at every log level; nothing for an empty text.
    static void log(const std::string& text);
    // One line only when the log level is debug; nothing for an empty text.
    static void debugLog(const std::string& text);
};
