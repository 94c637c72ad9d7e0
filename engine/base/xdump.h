#pragma once
// A small writer of column-aligned CSV debug dumps.
//
// Order of calls: xdump_create, xdump_set_path, then per row xdump_start, any number of
// xdump_append and xdump_end; finally xdump_delete. Rows are formatted into memory and reach the
// file only when 65 line buffers have filled or at xdump_delete. A writer has no lock: one owner
// drives it from one thread.
//
// Limits: at most 32 columns (indices 0..31), a width of at most 35 characters, a value of at
// most 35 characters (longer values are cut, noted once per writer). A value's format may hold
// conversions with an optional precision and length modifier ("%d", "%.2f", "%lld", "%s", "%%");
// the column's width is inserted after each "%", so every conversion is right-aligned to the
// width. A format with flags, its own width, "*", "%n" or an unknown conversion is refused (the
// value stays empty, noted once per writer); so is one whose expanded form exceeds 31 characters.
// Control characters and "," inside a value become "_" so a value cannot break the file's rows.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

extern "C" {

typedef struct xdump_st xdump_st;

// `count` columns, then `count` triples (int column index, const char* name or null, int width).
xdump_st* xdump_create(const char* tag, int count, ...);
void xdump_set_path(xdump_st* dump, const char* directory, const char* prefix);
int xdump_start(xdump_st* dump);
void xdump_append(xdump_st* dump, int index, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The completed row (valid until the next row of this writer or its deletion).
const char* xdump_end(xdump_st* dump);
void xdump_delete(xdump_st* dump);
}

namespace quorvel::engine {

// The width-expanded form of a value's format; false when the format is refused. `conversions`
// (when given) receives one letter per conversion, in order ("d", "f", "s", ...; "%%" none).
bool expandDumpFormat(std::string_view format, int width, std::string& expanded, std::string* conversions = nullptr);

// Creates a dump file for writing, never over an existing one: `path` (ending in ".txt" or any
// extension) when it is free, otherwise the same name with "-1", "-2", ... before the extension
// (at most kDumpNameAttempts names). Mode 0600, no symbolic links followed. Null when none could be
// created; `chosen` receives the path that was created.
inline constexpr int kDumpNameAttempts = 100;
FILE* openDumpFileExclusive(const std::string& path, std::string* chosen);

// The dump file's path of a writer (empty before xdump_set_path), for tests.
std::string xdumpPath(const xdump_st* dump);

}  // namespace quorvel::engine
