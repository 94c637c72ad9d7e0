#include "media/session/QVMediaManager.h"
#include "media/session/qvmediamanagerimpl.h"

QVMediaManager::QVMediaManager() : impl_(std::make_unique<Impl>()) {}
QVMediaManager::~QVMediaManager() = default;
void QVMediaManager::onLogMessage(const std::string& line) { (void)line; }
