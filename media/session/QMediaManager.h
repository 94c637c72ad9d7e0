#pragma once
// The second set of public names of the media session API: the same classes under the prefix
// QMedia.

#include <memory>
#include <string>

#include "include/lumatrine/export.h"
#include "media/session/QVMediaManager.h"

using QMediaError = QVMediaError;
using QMediaMember = QVMediaMember;
using QMediaTalker = QVMediaTalker;
using QMediaPublishConfiguration = QVMediaPubConfig;
using QMediaStream = QVMediaStream;
using QMediaSession = QVMediaSession;
using QMediaManager = QVMediaManager;
