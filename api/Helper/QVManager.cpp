/*
 * Both queries test client_ first, because detachCoreClient nulls it while the manager may live
 * on.
 */
#include "api/Helper/QVManager.h"

#include "src/core/qvchatclient.h"

bool QVManager::_isLoggedIn() const { return client_ && client_->isLoggedIn(); }

bool QVManager::_isConnected() const { return client_ && client_->isConnected(); }
