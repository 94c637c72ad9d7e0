#include "api/Helper/QVLayerLog.h"

#include <string_view>

#include "engine/base/rtclog.h"
#include "src/utils/qvlog.h"

namespace qvsdk {
namespace {

using quorvel::engine::LogSeverity;

// The level a line names by its tag ("[E]", "[W]", "[I]", "[D]", "[V]"), else its severity's.
LogSeverity layerLineLevel(LogSeverity severity, std::string_view line) {
    if (line.find("[E]") != std::string_view::npos) return LogSeverity::Error;
    if (line.find("[W]") != std::string_view::npos) return LogSeverity::Warning;
    if (line.find("[I]") != std::string_view::npos || line.find("[D]") != std::string_view::npos ||
        line.find("[V]") != std::string_view::npos) {
        return LogSeverity::Info;
    }
    return severity;
}

void layerLineToCoreLog(LogSeverity severity, std::string_view line) {
    // Lines the engine marks sensitive are never kept.
    if (severity == LogSeverity::Sensitive) return;
    quorvel::QVLog* log = quorvel::QVLog::getInstance();
    switch (layerLineLevel(severity, line)) {
        case LogSeverity::Error:
        case LogSeverity::None:
            log->getErrorLogStream() << line;
            break;
        case LogSeverity::Warning:
            log->getWarningLogStream() << line;
            break;
        default:
            log->getDebugLogStream() << line;
            break;
    }
}

}  // namespace

void routeLayerLogsToCoreLog() { quorvel::engine::setLibraryLogSink(&layerLineToCoreLog); }

}  // namespace qvsdk
