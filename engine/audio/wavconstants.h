#pragma once
// Limits of the WAV writer, the WAV reader and the playout recording.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine::wav {

// The canonical header the writer puts in front of the samples.
inline constexpr size_t kHeaderBytes = 44;
// The writer stops taking samples once the data chunk reaches this size (readers that keep the
// RIFF sizes in signed 32-bit numbers still read every file we write).
inline constexpr uint32_t kMaxDataBytes = 0x7FFFFF00u;
// The writer's buffer: samples reach the file in blocks of this size (one second of the
// recording format), not once per 10 ms.
inline constexpr size_t kWriteBufferBytes = 32000;

// The reader walks at most this many chunks before it must have found the samples.
inline constexpr int kMaxChunks = 64;
// The largest "fmt " chunk the reader takes (the extensible form has 40 bytes).
inline constexpr uint32_t kMaxFormatChunkBytes = 256;
// Sample rates the reader takes.
inline constexpr uint32_t kMinSampleRate = 8000;
inline constexpr uint32_t kMaxSampleRate = 48000;
inline constexpr uint16_t kMaxChannels = 2;

// The playout recording: 16-bit linear PCM, 16000 Hz, mono.
inline constexpr int kRecordingSampleRate = 16000;
inline constexpr int kRecordingChannels = 1;
// Numbered names tried after the plain one is taken ("-1" ... "-999").
inline constexpr int kMaxNameSuffix = 999;

}  // namespace quorvel::engine::wav
