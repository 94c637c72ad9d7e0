#include "media/session/QVMediaManager.h"

#include "media/session/qvmediamanagerimpl.h"

std::shared_ptr<QVMediaError> QVMediaManager::convertError(const std::shared_ptr<QVMediaError>& error) {
    if (!error) return nullptr;
    return QVMediaError::newError(error->code(), error->errorDescription());
}
