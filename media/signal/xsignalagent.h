#pragma once
// The exported plain interface of the signalling client: JSON requests in, one JSON reply out,
// received frames in, JSON events and outgoing frames through two host call-backs.
//
// Every text crosses with its length and is read by that length only (WebSocket data carries
// no terminating zero); an embedded zero makes the text invalid. The caller gives the reply
// buffer's capacity in the in/out length. All calls come from one serial queue; a call made
// from inside one of the agent's own call-backs is refused with -1.

#include <cstdint>
#include <string>

#include "include/lumatrine/media.h"

// The exported functions and their call-back types are declared in the public C header.
