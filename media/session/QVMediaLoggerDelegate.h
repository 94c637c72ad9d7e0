#pragma once
// The receiver of finished media log lines (the manager's, the signalling client's and the media
// engine's). The media manager conforms to it, and so may an application's object.

#include <string>

#include "include/lumatrine/export.h"

class QV_EXPORT QVMediaLoggerDelegate {
public:
    virtual ~QVMediaLoggerDelegate() = default;
    // One line, called with the log lock held on the thread that wrote the line: keep it quick.
    virtual void onLogMessage(const std::string& line) { (void)line; }
};
