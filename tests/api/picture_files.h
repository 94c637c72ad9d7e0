#pragma once
// Picture files for the tests of the send road's picture handling, written by encoders other than
// the library's (Python's zlib for PNG, cjpeg for JPEG), and the byte surgery that damages them.

#include <cstddef>
#include <cstdint>
#include <string>

#include <zlib.h>

#include "tests/support/test_env.h"

namespace picturefiles {

// A PNG of the size with a gradient. Colour type 0 (grey), 2 (RGB) or 6 (RGBA); bit depth 8 or 16.
// Empty on failure (the command's output is in `error`).
inline std::string png(int width, int height, int colourType = 2, int bitDepth = 8, std::string* error = nullptr) {
    quorvel::test::TempDir dir;
    const std::string script =
        "import zlib,struct,sys\n"
        "w,h,ct,bd=(int(a) for a in sys.argv[2:6])\n"
        "ch={0:1,2:3,6:4}[ct]\n"
        "def s(v): return bytes([v&255]) if bd==8 else struct.pack('>H',(v*257)&65535)\n"
        "raw=b''.join(b'\\x00'+b''.join(s((x*5+y*3+c*40)) for x in range(w) for c in range(ch)) for y in range(h))\n"
        "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
        "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,bd,ct,0,0,0))"
        "+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\n";
    if (!quorvel::test::writeFile(dir.file("png.py"), script)) return std::string();
    std::string out;
    const int status = quorvel::test::runCommand("python3 '" + dir.file("png.py") + "' '" + dir.file("out.png") + "' " +
                                                     std::to_string(width) + " " + std::to_string(height) + " " +
                                                     std::to_string(colourType) + " " + std::to_string(bitDepth) +
                                                     " 2>&1",
                                                 &out);
    if (status != 0) {
        if (error) *error = out;
        return std::string();
    }
    return quorvel::test::readFile(dir.file("out.png"));
}

// A JPEG of the size with a gradient, baseline or progressive, by cjpeg. Empty on failure.
inline std::string jpeg(int width, int height, bool progressive = false, std::string* error = nullptr) {
    quorvel::test::TempDir dir;
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            ppm += static_cast<char>((x * 5) & 255);
            ppm += static_cast<char>((y * 7) & 255);
            ppm += static_cast<char>(((x + y) * 3) & 255);
        }
    }
    if (!quorvel::test::writeFile(dir.file("in.ppm"), ppm)) return std::string();
    std::string out;
    const int status = quorvel::test::runCommand(std::string("cjpeg -quality 90 ") + (progressive ? "-progressive " : "") +
                                                     "-outfile '" + dir.file("out.jpg") + "' '" + dir.file("in.ppm") +
                                                     "' 2>&1",
                                                 &out);
    if (status != 0) {
        if (error) *error = out;
        return std::string();
    }
    return quorvel::test::readFile(dir.file("out.jpg"));
}

// The JPEG with an EXIF segment saying "rotate 90 degrees clockwise to show" (orientation 6)
// placed right after its start marker.
inline std::string withExifOrientation6(const std::string& jpegBytes) {
    static const char kExif[] =
        "\xFF\xE1\x00\x22"                  // APP1, length 34
        "Exif\x00\x00"                      // identifier
        "MM\x00\x2A\x00\x00\x00\x08"        // big-endian TIFF header, first IFD at 8
        "\x00\x01"                          // one entry
        "\x01\x12\x00\x03\x00\x00\x00\x01"  // Orientation, SHORT, count 1
        "\x00\x06\x00\x00"                  // value 6
        "\x00\x00\x00\x00";                 // no next IFD
    return jpegBytes.substr(0, 2) + std::string(kExif, sizeof kExif - 1) + jpegBytes.substr(2);
}

// The offset of the first JPEG frame header (SOF0 to SOF15 other than DHT, JPG and DAC), or npos.
inline size_t jpegFrameHeader(const std::string& bytes) {
    for (size_t i = 2; i + 1 < bytes.size(); ++i) {
        const auto marker = static_cast<uint8_t>(bytes[i + 1]);
        if (static_cast<uint8_t>(bytes[i]) == 0xFF && marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
            marker != 0xC8 && marker != 0xCC) {
            return i;
        }
    }
    return std::string::npos;
}

// The offset just past the first scan header (SOS segment), or npos.
inline size_t jpegAfterScanHeader(const std::string& bytes) {
    for (size_t i = 2; i + 3 < bytes.size(); ++i) {
        if (static_cast<uint8_t>(bytes[i]) == 0xFF && static_cast<uint8_t>(bytes[i + 1]) == 0xDA) {
            const size_t length = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
            return i + 2 + length;
        }
    }
    return std::string::npos;
}

// The JPEG with the frame header's size replaced (both big-endian 16-bit fields).
inline std::string jpegDeclaring(std::string bytes, int width, int height) {
    const size_t sof = jpegFrameHeader(bytes);
    if (sof == std::string::npos || sof + 9 > bytes.size()) return std::string();
    // FF Cn, length (2), precision (1), height (2), width (2)
    bytes[sof + 5] = static_cast<char>((height >> 8) & 0xFF);
    bytes[sof + 6] = static_cast<char>(height & 0xFF);
    bytes[sof + 7] = static_cast<char>((width >> 8) & 0xFF);
    bytes[sof + 8] = static_cast<char>(width & 0xFF);
    return bytes;
}

// PNG layout: 8 signature bytes, then the IHDR chunk (length 4, type 4, 13 data bytes, CRC 4).
constexpr size_t kPngIhdrEnd = 8 + 4 + 4 + 13 + 4;

// The PNG with the IHDR's size replaced; its CRC is computed again when `fixCrc`, else left as it
// was (and no longer matches).
inline std::string pngDeclaring(std::string bytes, uint32_t width, uint32_t height, bool fixCrc) {
    if (bytes.size() < kPngIhdrEnd) return std::string();
    auto put32 = [&](size_t at, uint32_t value) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((value >> (24 - 8 * k)) & 0xFF);
    };
    put32(16, width);
    put32(20, height);
    if (fixCrc) {
        // The CRC covers the chunk type and data.
        const auto* typeAndData = reinterpret_cast<const Bytef*>(bytes.data() + 12);
        put32(29, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), typeAndData, 4 + 13)));
    }
    return bytes;
}

}  // namespace picturefiles
