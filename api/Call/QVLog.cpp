/*
 * Hands non-empty text to the core log's streams.
 */
#include "api/Call/QVLog.h"

#include "src/utils/qvlog.h"

void QVLog::log(const std::string& text) {
    if (text.empty()) return;
    // Unqualified, QVLog would name this class here.
    quorvel::QVLog::getInstance()->getLogStream() << text;
}

void QVLog::debugLog(const std::string& text) {
    if (text.empty()) return;
    quorvel::QVLog::getInstance()->getDebugLogStream() << text;
}
