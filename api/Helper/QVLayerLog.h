#pragma once
// The lines of the media engine and of the media layer join the core's log: with no hook of the
// application (rtc_set_log_func) and no logger delegate of the media layer, they go where the
// core's lines go, at the same level: its file, and the console only when the console log is on.

namespace qvsdk {

// Installs the route once per process; later calls change nothing.
void routeLayerLogsToCoreLog();

}  // namespace qvsdk
