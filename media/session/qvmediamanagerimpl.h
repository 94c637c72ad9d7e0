#pragma once
// The media manager's state and internal operations (not installed).

#include "media/session/QVMediaManager.h"

struct QVMediaManager::Impl {};
