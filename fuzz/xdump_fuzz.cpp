// The CSV dump formatter with hostile formats and widths: the width-expanded format stays within
// its bound or is refused, and every row is one line of named columns within the row's bound.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/rtclog.h"
#include "engine/base/xdump.h"
#include "fuzz/fuzz_support.h"

using quorvel::fuzz::require;

namespace {

int32_t takeInt(quorvel::fuzz::Input& in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in.byte();
    return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        quorvel::engine::LogMessage::setMinSeverity(quorvel::engine::LogSeverity::None);
        return true;
    }();
    (void)quiet;
    quorvel::fuzz::Input in(data, size);
    int32_t widths[4];
    for (int32_t& w : widths) w = takeInt(in);
    int32_t index = takeInt(in);  // a hostile column index for the fourth triple
    std::string rest = in.rest();
    std::vector<std::string> formats;
    size_t start = 0;
    while (formats.size() < 4) {
        size_t end = rest.find('\n', start);
        formats.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    xdump_st* d = xdump_create("[f] ", 4, 0, "a", widths[0], 1, static_cast<const char*>(nullptr), widths[1], 2, "c",
                               widths[2], index, "d", widths[3]);
    xdump_start(d);
    for (size_t col = 0; col < formats.size(); ++col) {
        const std::string& format = formats[col];
        std::string expanded, conversions;
        bool ok = quorvel::engine::expandDumpFormat(format, widths[col], expanded, &conversions);
        if (ok) require(expanded.size() <= 31, "expanded format within its bound");
        // Only formats whose one argument is known are formatted (the arguments must match).
        if (!ok || format.find_first_of("hlLzjt") != std::string::npos || conversions.size() > 1) continue;
        int column = static_cast<int>(col);
        if (conversions.empty()) {
            xdump_append(d, column, format.c_str(), 0);
        } else if (std::strchr("di", conversions[0])) {
            xdump_append(d, column, format.c_str(), -2147483647 - 1);
        } else if (std::strchr("ouxX", conversions[0])) {
            xdump_append(d, column, format.c_str(), 4294967295u);
        } else if (std::strchr("eEfFgGaA", conversions[0])) {
            xdump_append(d, column, format.c_str(), -1.0e300);
        } else if (conversions[0] == 'c') {
            xdump_append(d, column, format.c_str(), '\n');
        } else if (conversions[0] == 's') {
            xdump_append(d, column, format.c_str(), "line\nbreak,comma\r\x01");
        }
    }
    std::string row = xdump_end(d);
    require(!row.empty() && row.back() == '\n', "a row ends with its line feed");
    require(row.size() <= 4 * 36 + 2, "a row within its bound");
    require(!quorvel::fuzz::hasControl(row.substr(0, row.size() - 1)), "no control character inside a row");
    size_t commas = 0;
    for (char c : row) commas += c == ',';
    // Columns 0 and 2 are named (and column `index` when it is 3): at most two separators.
    require(commas <= 2, "separators only between named columns");
    xdump_delete(d);
    return 0;
}
