#pragma once
// Every size cap and fixed limit of the media engine's base layer.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

// Engine log: the line buffer of `rprintlogf` (terminator included).
constexpr size_t kLogLineBytes = 512;

// Media configuration store: the longest text value kept (longer values are cut).
constexpr size_t kConfigTextMaxBytes = 4096;

// CSV dump writer: columns, one value's text (characters, without terminator), the width-expanded
// format of one value, the line buffer, the buffers queued before they are written, and the room
// that must stay free in a buffer after a row before a fresh buffer takes its place.
constexpr int kDumpMaxColumns = 32;
constexpr size_t kDumpValueMaxChars = 35;
constexpr size_t kDumpFormatMaxChars = 31;
constexpr size_t kDumpBufferBytes = 3072000;
constexpr size_t kDumpMaxQueuedBuffers = 64;
constexpr size_t kDumpBufferReserveBytes = 1024;
// Widths are characters of one value; wider columns cannot show more than a value holds.
constexpr int kDumpMaxWidth = static_cast<int>(kDumpValueMaxChars);

// Video frames: the largest side a frame buffer accepts.
constexpr int kMaxFrameSide = 8192;

// Capture objects: the frame interval of the default formats (15 frames per second) and of a
// format added with 0 frames per second; the frame buffers a video source keeps for reuse.
constexpr int64_t kCaptureDefaultIntervalNs = 66666666;
constexpr int64_t kCaptureZeroFpsIntervalNs = 100000;
constexpr size_t kSourceBufferPoolSize = 4;

}  // namespace quorvel::engine
