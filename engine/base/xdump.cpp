/*
 * Builds a CSV table row by row in memory and writes it out late, so that adding a row seldom
 * touches the file. A handle is created with its columns and given a path; each row then runs
 * `xdump_start`, `xdump_append` per value and `xdump_end`. The first start opens the file and
 * writes the header, so the path must be set before it. Finished rows gather in large buffers,
 * written when the queue is full or in `xdump_delete`. A handle has no lock, so calls on it must
 * not overlap.
 */
#include "engine/base/xdump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/base/engineconstants.h"
#include "engine/base/rtclog.h"

namespace quorvel::engine {
namespace {

// The longest row: every column at full width with its separator, and the line feed.
constexpr size_t kDumpMaxRowBytes = kDumpMaxColumns * (kDumpValueMaxChars + 1) + 2;
static_assert(kDumpMaxRowBytes < kDumpBufferReserveBytes * 2);

// One column's fixed description and its value in the current row. `name` is the caller's pointer,
// so the string must live until the first `xdump_start` has written the header; later it is only
// tested for null. A `length` of 0 means no value in this row.
struct Column {
    const char* name = nullptr;
    int width = 0;
    char value[kDumpValueMaxChars + 1] = {};
    size_t length = 0;
    // The last format seen and its expanded form: a column is usually given the same format row
    // after row.
    char format[kDumpFormatMaxChars + 1] = {};
    char expanded[kDumpFormatMaxChars + 1] = {};
    bool formatOk = false;
    bool formatCached = false;
};

struct Buffer {
    std::unique_ptr<char[]> data{new char[kDumpBufferBytes]};
    size_t fill = 0;
};

bool isLengthModifier(char c) { return c == 'h' || c == 'l' || c == 'L' || c == 'z' || c == 'j' || c == 't'; }

// `strchr` also finds the terminator, hence the separate test for it. Leaving out `n` keeps a
// format from writing through an argument.
bool isConversion(char c) { return std::strchr("diouxXeEfFgGaAcs", c) != nullptr && c != '\0'; }

}  // namespace

// Copies the format and inserts the column width after each conversion's percent sign: with width
// 8, `%.2f` becomes `%8.2f` and `%lld` becomes `%8lld`. Flags, a width in the format and `*` are
// refused, since only a precision, length modifiers and a conversion letter are accepted after the
// sign. On false, `expanded` may hold a partial result. `conversions` collects the letters, such
// as `ds` for `%d/%s`.
bool expandDumpFormat(std::string_view format, int width, std::string& expanded, std::string* conversions) {
    expanded.clear();
    if (conversions) conversions->clear();
    if (width < 0) width = 0;
    if (width > kDumpMaxWidth) width = kDumpMaxWidth;
    char widthText[8];
    std::snprintf(widthText, sizeof widthText, "%d", width);
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '\0') return false;
        if (c != '%') {
            expanded += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            // Both signs stay, because the result is itself a format.
            expanded += "%%";
            ++i;
            continue;
        }
        expanded += '%';
        if (width > 0) expanded += widthText;
        size_t j = i + 1;
        if (j < format.size() && format[j] == '.') {
            expanded += '.';
            ++j;
            size_t digits = 0;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9' && digits < 2) {
                expanded += format[j++];
                ++digits;
            }
        }
        size_t modifiers = 0;
        while (j < format.size() && isLengthModifier(format[j]) && modifiers < 2) {
            expanded += format[j++];
            ++modifiers;
        }
        if (j >= format.size() || !isConversion(format[j])) return false;
        // A length modifier on "%c" or "%s" would change the argument type to a wide one.
        if (modifiers && (format[j] == 'c' || format[j] == 's')) return false;
        expanded += format[j];
        if (conversions) *conversions += format[j];
        i = j;
        if (expanded.size() > kDumpFormatMaxChars) return false;
    }
    return expanded.size() <= kDumpFormatMaxChars;
}

}  // namespace quorvel::engine

using namespace quorvel::engine;

struct xdump_st {
    std::string tag;
    bool hasTag = false;
    int count = 0;
    Column columns[kDumpMaxColumns];
    std::string path;
    Buffer current;
    std::vector<Buffer> queued;
    FILE* file = nullptr;
    bool started = false;
    bool valueCutNoted = false;
    bool formatRefusedNoted = false;
    size_t rowStart = 0;
};

namespace {

void writeBuffer(xdump_st* d, const Buffer& b) {
    if (d->file && b.fill) std::fwrite(b.data.get(), 1, b.fill, d->file);
}

// Makes room for one more row: the current buffer is queued when the longest row might not fit
// behind its content; with the queue full, everything held is written out first.
void makeRoomForRow(xdump_st* d) {
    // A row needs up to 1154 bytes and 1024 stay in reserve, so the buffer is changed once fewer
    // than 2178 bytes are free.
    if (kDumpBufferBytes - d->current.fill >= kDumpMaxRowBytes + kDumpBufferReserveBytes) return;
    if (d->queued.size() >= kDumpMaxQueuedBuffers) {
        // Oldest first, then the current buffer, to keep the rows in order. By now 65 buffers of
        // 3,072,000 bytes, about 200 MB, are held.
        for (const Buffer& b : d->queued) writeBuffer(d, b);
        writeBuffer(d, d->current);
        if (d->file) std::fflush(d->file);
        d->queued.clear();
        d->current.fill = 0;
        return;
    }
    d->queued.push_back(std::move(d->current));
    // The move took the storage but left `fill` as it was, so a fresh buffer must follow.
    d->current = Buffer();
}

}  // namespace

namespace quorvel::engine {

FILE* openDumpFileExclusive(const std::string& path, std::string* chosen) {
    // Names are to the second: a second dump within it gets a numbered name, never the first's file.
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot counts only after the last slash: `a/b.txt` gives `a/b-1.txt`, while `a.d/b` has no
    // extension and gives `a.d/b-1`.
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExt ? path.substr(0, dot) : path;
    const std::string ext = hasExt ? path.substr(dot) : std::string();
    for (int i = 0; i < kDumpNameAttempts; ++i) {
        std::string candidate = i == 0 ? path : stem + "-" + std::to_string(i) + ext;
        // `O_EXCL` makes the test for an existing name and the creation one step, so two processes
        // cannot both create the same file.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // Other errors, such as a missing directory, would meet the next name too.
            if (errno == EEXIST) continue;
            return nullptr;
        }
        FILE* file = ::fdopen(fd, "w");
        if (!file) {
            ::close(fd);
            return nullptr;
        }
        if (chosen) *chosen = candidate;
        return file;
    }
    return nullptr;
}

}  // namespace quorvel::engine

extern "C" {

xdump_st* xdump_create(const char* tag, int count, ...) {
    auto* d = new xdump_st();
    if (tag) {
        d->tag = tag;
        d->hasTag = true;
    }
    if (count < 0) count = 0;
    // The original count is kept, so that triples past the 32nd are still read: their index may
    // name a valid column.
    int triples = count;
    if (count > kDumpMaxColumns) {
        rprintlogf("<mc>[E] xdump_create: %d columns asked, %d kept", count, kDumpMaxColumns);
        count = kDumpMaxColumns;
    }
    d->count = count;
    va_list args;
    va_start(args, count);
    for (int i = 0; i < triples; ++i) {
        // Three arguments are taken before the index is checked, or a refused index would put the
        // following triples out of step.
        int index = va_arg(args, int);
        const char* name = va_arg(args, const char*);
        int width = va_arg(args, int);
        rprintlogf("<mc>[I] index=[%d/%d] -> [%s], [%d]\n", index, count, name ? name : "(null)", width);
        if (index < 0 || index >= kDumpMaxColumns) {
            rprintlogf("<mc>[E] xdump_create: column index %d out of range, ignored", index);
            continue;
        }
        if (width < 0) width = 0;
        if (width > kDumpMaxWidth) {
            rprintlogf("<mc>[E] xdump_create: width %d of column %d cut to %d", width, index, kDumpMaxWidth);
            width = kDumpMaxWidth;
        }
        d->columns[index].name = name;
        d->columns[index].width = width;
    }
    va_end(args);
    return d;
}


void xdump_set_path(xdump_st* d, const char* directory, const char* prefix) {
    if (!d) return;
    std::string path;
    if (directory && *directory) {
        path += directory;
        path += '/';
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[256];
    // The prefix is held to 100 characters so that the time stamp, handle address and extension
    // still fit in 256 bytes.
    std::snprintf(name, sizeof name, "%.100s_%04d%02d%02d_%02d%02d%02d_%p.txt", prefix ? prefix : "xdump",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<void*>(d));
    path += name;
    d->path = path;
    rprintlogf("<mc>[I] filename=[%s]", d->path.c_str());
}

// Returns 0 even when the file did not open: rows are then still built and returned, but not
// written.
int xdump_start(xdump_st* d) {
    if (!d) return -1;
    if (!d->started) {
        d->started = true;
        if (!d->path.empty() && !d->file) {
            std::string chosen;
            d->file = quorvel::engine::openDumpFileExclusive(d->path, &chosen);
            if (d->file) d->path = chosen;
            rprintlogf("<mc>[I] open [%s], [%p]", d->path.c_str(), static_cast<void*>(d->file));
            if (d->file) {
                std::string header;
                bool first = true;
                for (int i = 0; i < d->count; ++i) {
                    if (!d->columns[i].name) continue;
                    if (!first) header += ',';
                    header += d->columns[i].name;
                    first = false;
                }
                header += '\n';
                std::fwrite(header.data(), 1, header.size(), d->file);
            }
        }
        d->current.fill = 0;
    }
    for (int i = 0; i < d->count; ++i) {
        d->columns[i].length = 0;
        d->columns[i].value[0] = '\0';
    }
    return 0;
}

void xdump_append(xdump_st* d, int index, const char* format, ...) {
    if (!d || index < 0 || index >= d->count || !format) return;
    Column& c = d->columns[index];
    size_t formatLength = std::strlen(format);
    // The expanded form can be reused because a column's width does not change after creation. A
    // format over 31 characters is not cached and ends up refused, as expansion never shortens an
    // accepted format.
    bool cached = c.formatCached && formatLength <= kDumpFormatMaxChars && std::strcmp(c.format, format) == 0;
    if (!cached) {
        std::string expanded;
        c.formatOk = expandDumpFormat(format, c.width, expanded);
        c.formatCached = formatLength <= kDumpFormatMaxChars;
        if (c.formatCached) std::memcpy(c.format, format, formatLength + 1);
        if (c.formatOk) std::memcpy(c.expanded, expanded.c_str(), expanded.size() + 1);
    }
    if (!c.formatOk) {
        if (!d->formatRefusedNoted) {
            d->formatRefusedNoted = true;
            rprintlogf("<mc>[E] xdump_append: format of column %d refused (noted once)", index);
        }
        return;
    }
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(c.value, sizeof c.value, c.expanded, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (n < 0) {
        c.value[0] = '\0';
        c.length = 0;
        return;
    }
    // `n` counts the characters wanted, so with 50 wanted and 35 kept the stored text has to be
    // measured.
    c.length = std::strlen(c.value);
    if (static_cast<size_t>(n) > kDumpValueMaxChars && !d->valueCutNoted) {
        d->valueCutNoted = true;
        rprintlogf("<mc>[E] xdump_append: value of column %d cut to %zu characters (noted once)", index,
                   kDumpValueMaxChars);
    }
    for (size_t i = 0; i < c.length; ++i) {
        unsigned char ch = static_cast<unsigned char>(c.value[i]);
        // Keeps the value one field on one line: `a,b` becomes `a_b`.
        if (ch < 0x20 || ch == 0x7f || ch == ',') c.value[i] = '_';
    }
}

// The returned row ends in a line feed and NUL and lies in the handle's buffer. Read it before the
// next `xdump_end`, which may overwrite the NUL so that the text runs on, and before
// `xdump_delete`.
const char* xdump_end(xdump_st* d) {
    if (!d) return "";
    makeRoomForRow(d);
    char* out = d->current.data.get() + d->current.fill;
    char* p = out;
    // Separators go between named columns, as in the header: an unnamed column 0 must not leave
    // a leading empty field that shifts every value against its name.
    bool first = true;
    for (int i = 0; i < d->count; ++i) {
        const Column& c = d->columns[i];
        if (!c.name) continue;
        if (!first) *p++ = ',';
        first = false;
        if (c.length) {
            std::memcpy(p, c.value, c.length);
            p += c.length;
        } else {
            // A column without a value shows a dash right-aligned to its width: width 8 gives
            // seven spaces and the dash.
            int pad = c.width - 1;
            if (pad > 0) {
                std::memset(p, ' ', static_cast<size_t>(pad));
                p += pad;
            }
            *p++ = '-';
        }
    }
    *p++ = '\n';
    *p = '\0';  // room is kept for it: the next row starts here and overwrites it
    size_t length = static_cast<size_t>(p - out);
    // The NUL is not counted, so it does not reach the file.
    d->current.fill += length;
    if (d->hasTag) {
        // The logged copy leaves out the line feed, which `log` adds, and is cut at 511 characters
        // with its tag; the buffered row stays whole.
        rprintlogf("<mc>[I] %s%.*s", d->tag.c_str(), static_cast<int>(length - 1), out);
    }
    return out;
}

void xdump_delete(xdump_st* d) {
    if (!d) return;
    for (const Buffer& b : d->queued) writeBuffer(d, b);
    writeBuffer(d, d->current);
    if (d->file) std::fclose(d->file);
    delete d;
}

}  // extern "C"

std::string quorvel::engine::xdumpPath(const xdump_st* dump) { return dump ? dump->path : std::string(); }
