/*
 * Edits SDP text by matching and rebuilding lines. The functions of SdpRewriter work only from
 * their arguments: the local path moves the preferred codecs to the front of their media lines and
 * hands the result to the DTX step, while the remote path makes a single pass that adds limits and
 * notes whether the peer announces DTX. That note comes back through the remoteDtx reference, and
 * the local path takes it as an input. SDPSsrcChanger does hold state: processPranswer has to run
 * first, since it picks and stores the SSRCs and CNAME that changeSSRC writes into a later
 * description.
 */
#include "media/rtc/sdprewriter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <unordered_map>

#include "engine/base/rtclog.h"

namespace quorvel::media {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only and ignores the locale, so codec names compare the same way everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[i]) != lower(prefix[i])) return false;
    }
    return true;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Fields separated by single spaces (empty fields kept, as a split at one character does).
std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(' ', start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// The separator must not be empty, because the search would then match at the same place forever.
// Text without the separator comes back as one part, and text that ends in it gives an empty last
// part.
std::vector<std::string_view> splitAt(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string joinCrlf(const std::vector<std::string>& lines) {
    size_t total = 0;
    for (const auto& l : lines) total += l.size() + 2;
    std::string out;
    out.reserve(total);
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

std::string format(const char* fmt, long long value) {
    // Room enough for the formats used here: the longest has 24 fixed characters plus at most 20
    // for the number. Longer output would be cut, not overrun.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

// Replaces every occurrence of `from` by `to` (plain text).
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty search text would match at every position without moving on. For other texts the
    // search resumes behind the match in the input, so inserted text is never searched again and
    // `to` may contain `from`.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (true) {
        size_t at = text.find(from, start);
        if (at == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
}

}  // namespace

std::string logSafe(std::string_view text, size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        // The limit applies to the escaped output, not to the input, and is tested before each
        // input byte. An escape takes four bytes, so with a limit of 512 the output can reach 515
        // bytes before the three-byte mark is added. Text that ends just at the limit gets no
        // mark.
        if (out.size() >= limit) {
            out += "\xe2\x80\xa6";
            break;
        }
        // The unsigned type matters: where char is signed, bytes from 0x80 up would compare as
        // less than 0x20 and be escaped as control characters.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Walks the line once from left to right: prefix, digits, one space, codec name, then the numeric
// groups. For codec "opus", "a=rtpmap:111 opus/48000/2" gives 111. The result is never negative on
// a match, so callers test for >= 0, and payload type 0 counts as found.
int64_t SdpRewriter::matchCodecRtpmap(std::string_view line, std::string_view codec) {
    static constexpr std::string_view kPrefix = "a=rtpmap:";
    if (codec.empty() || !startsWithNoCase(line, kPrefix)) return -1;
    size_t i = kPrefix.size();
    size_t digitsStart = i;
    while (i < line.size() && isDigit(line[i])) ++i;
    // Eighteen digits at most, so that the sum at the end cannot overflow an int64_t.
    if (i == digitsStart || i - digitsStart > 18) return -1;
    std::string_view payloadType = line.substr(digitsStart, i - digitsStart);
    if (i >= line.size() || line[i] != ' ') return -1;
    ++i;
    if (!startsWithNoCase(line.substr(i), codec)) return -1;
    i += codec.size();
    size_t end = line.size();
    if (end > i && line[end - 1] == '\r') --end;
    // One or more "/<digits>" groups up to the end.
    int groups = 0;
    while (i < end) {
        // This check also ends the codec name. Looking for "VP8" in "a=rtpmap:96 VP80/90000"
        // leaves the index on the '0', and the line is refused.
        if (line[i] != '/') return -1;
        ++i;
        size_t start = i;
        while (i < end && isDigit(line[i])) ++i;
        if (i == start) return -1;
        ++groups;
    }
    if (groups == 0) return -1;
    int64_t value = 0;
    for (char c : payloadType) value = value * 10 + (c - '0');
    return value;
}

// The first three fields are the media kind, the port and the protocol; the formats follow in
// order of preference. With payload type 111, "m=audio 9 UDP/TLS/RTP/SAVPF 0 8 111" becomes
// "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8".
std::string SdpRewriter::adjustSdpMLine(std::string_view line, std::string_view payloadType) {
    auto fields = splitSpaces(line);
    if (fields.size() <= 3) return std::string(line);
    std::string out;
    out.reserve(line.size() + payloadType.size() + 1);
    for (size_t i = 0; i < 3; ++i) {
        out.append(fields[i]);
        out.push_back(' ');
    }
    out.append(payloadType);
    bool dropped = false;
    for (size_t i = 3; i < fields.size(); ++i) {
        // Fields are compared whole, so moving 11 to the front leaves 111 alone. Only the first
        // occurrence is dropped.
        if (!dropped && fields[i] == payloadType) {
            dropped = true;
            continue;
        }
        out.push_back(' ');
        out.append(fields[i]);
    }
    return out;
}

std::string SdpRewriter::filterLocalSdp(std::string_view sdp, const SdpRewriteSettings& s, bool remoteDtx) {
    struct Medium {
        bool wanted;
        std::string_view prefix;
        std::string_view codec;
        long mline = -1;
        int64_t payloadType = -1;
    };
    // The codec views point into the settings, which outlive this call. A medium without a
    // preferred codec is skipped throughout, and its media line stays as it was.
    Medium media[2] = {{!s.videoCodec.empty(), "m=video ", s.videoCodec},
                       {!s.audioCodec.empty(), "m=audio ", s.audioCodec}};
    std::vector<std::string> lines;
    for (std::string_view line : splitAt(sdp, "\r\n")) {
        if (line.empty()) continue;
        for (Medium& m : media) {
            if (!m.wanted) continue;
            if (startsWith(line, m.prefix)) {
                // This is the index the line is about to get. Empty lines are skipped before this
                // point and nothing is removed from the vector later, so the index stays valid
                // until the media line is replaced below.
                m.mline = static_cast<long>(lines.size());
            } else {
                int64_t pt = matchCodecRtpmap(line, m.codec);
                if (pt >= 0) m.payloadType = pt;
            }
        }
        lines.emplace_back(line);
    }
    for (const Medium& m : media) {
        // Both halves are needed. If the description lacks the medium, or has no rtpmap line for
        // the preferred codec, the order of formats is left alone.
        if (m.mline >= 0 && m.payloadType >= 0) {
            lines[static_cast<size_t>(m.mline)] =
                adjustSdpMLine(lines[static_cast<size_t>(m.mline)], std::to_string(m.payloadType));
        }
    }
    return joinCrlf(filterLocalSdpLines(lines, s, remoteDtx));
}

std::vector<std::string> SdpRewriter::filterLocalSdpLines(const std::vector<std::string>& lines,
                                                          const SdpRewriteSettings& s, bool remoteDtx) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    // With DTX off the lines pass through apart from the empty ones, and remoteDtx plays no part.
    if (!s.enableDTX) {
        for (const auto& l : lines) {
            if (!l.empty()) out.push_back(l);
        }
        return out;
    }
    std::string fmtpPrefix;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (startsWith(line, "a=rtpmap:")) {
            int64_t pt = matchCodecRtpmap(line, "opus");
            if (pt >= 0) {
                engine::logExf(3, "<rtc>[I]|%p| regex match: rtpmap=%s", s.owner, line.c_str());
                // Remembers which fmtp lines belong to Opus. The prefix is empty until an Opus
                // rtpmap line has been seen, so an fmtp line that comes before it is copied as it
                // is.
                fmtpPrefix = "a=fmtp:" + std::to_string(pt);
            }
            auto fields = splitSpaces(line);
            // Local comfort-noise formats are left out only when the peer has announced DTX. The
            // media line is not touched here and still lists their payload types.
            if (fields.size() >= 2 && remoteDtx && startsWith(fields[1], "CN/")) {
                engine::logExf(3, "<rtc>[I]|%p| <%s> ignore local CN [%s]", s.owner, s.name.c_str(), line.c_str());
                continue;
            }
            out.push_back(line);
        } else if (!fmtpPrefix.empty() && startsWith(line, fmtpPrefix)) {
            if (contains(line, "usedtx")) {
                engine::logExf(3, "<rtc>[I]|%p| <%s> ignore local usedtx [%s]", s.owner, s.name.c_str(), line.c_str());
                out.push_back(line);
            } else {
                // For payload type 111, "a=fmtp:111 minptime=10" becomes "a=fmtp:111 minptime=10;
                // usedtx=1". A line that already names usedtx is kept with the value it has, so
                // running this step again adds nothing.
                out.push_back(line + "; usedtx=1");
                engine::logExf(3, "<rtc>[I]|%p| <%s> add local usedtx [%s]", s.owner, s.name.c_str(),
                               out.back().c_str());
            }
        } else {
            out.push_back(line);
        }
    }
    return out;
}

std::string SdpRewriter::filterRemoteSdp(std::string_view sdp, const SdpRewriteSettings& s, bool& remoteDtx) {
    engine::logExf(3, "<rtc>[I]|%p| <%s> remote limit video to %lld kbps", s.owner, s.name.c_str(),
                   static_cast<long long>(s.maxVideoKbps));
    engine::logExf(3, "<rtc>[I]|%p| <%s> remote limit start-video to %lld kbps", s.owner, s.name.c_str(),
                   static_cast<long long>(s.startVideoKbps));
    engine::logExf(3, "<rtc>[I]|%p| <%s> remote limit audio to %lld kbps", s.owner, s.name.c_str(),
                   static_cast<long long>(s.maxAudioKbps));
    // The loop may set remoteDtx partway through. The comfort-noise rule uses this copy, so the
    // result does not depend on whether the CN lines stand before or after the line that announces
    // DTX.
    const bool dtxAtStart = remoteDtx;
    std::vector<std::string> out;
    // Splitting at LF and stripping CR accepts both kinds of line end; joinCrlf then writes CRLF
    // throughout.
    for (std::string_view line : splitAt(sdp, "\n")) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (s.maxVideoKbps > 0 && startsWith(line, "a=mid:video")) {
            out.emplace_back(line);
            // The limit goes directly behind the mid line, and it depends on the mid value
            // starting with "video". Sections with other mid names get no bandwidth line; the
            // audio branch works the same way.
            out.push_back(format("b=AS:%lld", s.maxVideoKbps));
        } else if (s.maxAudioKbps > 0 && startsWith(line, "a=mid:audio")) {
            out.emplace_back(line);
            out.push_back(format("b=AS:%lld", s.maxAudioKbps));
        } else if ((s.startVideoKbps > 0 || s.enableDTX) && startsWith(line, "a=rtpmap:")) {
            auto fields = splitSpaces(line);
            if (fields.size() >= 2 && s.startVideoKbps != 0 &&
                (startsWith(fields[1], "VP8") || startsWith(fields[1], "VP9") || startsWith(fields[1], "H264"))) {
                out.emplace_back(line);
                std::string fmtp = "a=fmtp:";
                // The prefix "a=rtpmap:" is 9 characters long and was checked above, so the rest
                // of the field is the payload type. With a start bitrate of 800, "a=rtpmap:96
                // VP8/90000" is followed by "a=fmtp:96 x-google-start-bitrate=800".
                fmtp.append(fields[0].substr(9));
                fmtp.append(format(" x-google-start-bitrate=%lld", s.startVideoKbps));
                out.push_back(std::move(fmtp));
            } else if (fields.size() >= 2 && s.enableDTX && dtxAtStart && startsWith(fields[1], "CN/")) {
                engine::logExf(3, "<rtc>[I]|%p| <%s> ignore remote CN [%s]", s.owner, s.name.c_str(),
                               logSafe(line).c_str());
            } else {
                out.emplace_back(line);
            }
        } else if (s.startVideoKbps > 0 && contains(line, "x-google-start-bitrate")) {
            engine::logExf(3, "<rtc>[I]|%p| <%s> ignore remote start-bitrate [%s]", s.owner, s.name.c_str(),
                           logSafe(line).c_str());
        } else if (s.enableDTX && contains(line, "usedtx=1")) {
            // Set but never cleared here: a description without usedtx=1 leaves the caller's
            // earlier value standing.
            remoteDtx = true;
            engine::logExf(3, "<rtc>[I]|%p| <%s> found remote usedtx [%s]", s.owner, s.name.c_str(),
                           logSafe(line).c_str());
            out.emplace_back(line);
        } else {
            out.emplace_back(line);
        }
    }
    return joinCrlf(out);
}

SDPSsrcChanger::SDPSsrcChanger(std::string label, std::string audioId, std::string videoId)
    : label_(std::move(label)), audioId_(std::move(audioId)), videoId_(std::move(videoId)) {}

std::vector<std::string> SDPSsrcChanger::splitSDP2Medias(std::string_view sdp) {
    auto parts = splitAt(sdp, "\r\nm=");
    std::vector<std::string> out;
    if (parts.size() == 1) {
        out.emplace_back(sdp);
        return out;
    }
    out.reserve(parts.size());
    // The split consumes the separator, so its CRLF is put back at the end of each part but the
    // last, and "m=" at the start of each part but the first. The first part holds the session
    // lines, and the last ends just as the input did.
    out.push_back(std::string(parts[0]) + "\r\n");
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string section = "m=";
        section.append(parts[i]);
        if (i + 1 < parts.size()) section += "\r\n";
        out.push_back(std::move(section));
    }
    return out;
}

// Rounding down to a multiple of 20 gives each start value a block of its own, of which
// processPranswer uses offsets 0, 10 and 11. A random 323456789 is reduced to 23456789, raised to
// 123456789 and rounded to 123456780.
int64_t SDPSsrcChanger::getNextStartSSRC() {
    uint32_t r;
    if (random_) {
        r = random_();
    } else {
        // Each thread seeds its own generator, so the default source needs no lock.
        thread_local std::mt19937 engine{std::random_device{}()};
        r = static_cast<uint32_t>(engine());
    }
    int64_t value = static_cast<int64_t>(r % 100000000u) + 100000000;
    return value - value % 20;
}

std::string SDPSsrcChanger::processPranswer(std::string_view sdp) {
    const int64_t base = getNextStartSSRC();
    lastCname_ = "cname" + std::to_string(base);
    std::string out;
    out.reserve(sdp.size() + 1024);
    auto addLines = [&](int64_t ssrc, const std::string& id) {
        const std::string n = std::to_string(ssrc);
        out += "a=ssrc:" + n + " cname:" + lastCname_ + "\r\n";
        out += "a=ssrc:" + n + " msid:" + label_ + " " + id + "\r\n";
        out += "a=ssrc:" + n + " mslabel:" + label_ + "\r\n";
        out += "a=ssrc:" + n + " label:" + id + "\r\n";
    };
    for (const std::string& section : splitSDP2Medias(sdp)) {
        // New lines are appended directly behind the section, so the text has to end with CRLF for
        // the last section; the earlier ones get theirs from the split. With a base of 123456780,
        // audio uses that number and video the pair 123456790 and 123456791.
        out += section;
        if (startsWith(section, "m=audio") && !contains(section, "a=ssrc:")) {
            addLines(base, audioId_);
            lastAudioSsrc_ = base;
        } else if (startsWith(section, "m=video") && !contains(section, "a=ssrc:")) {
            out += "a=ssrc-group:FID " + std::to_string(base + 10) + " " + std::to_string(base + 11) + "\r\n";
            addLines(base + 10, videoId_);
            addLines(base + 11, videoId_);
            // Only the first SSRC of the pair is stored. changeMediaSSRC counts up from it, which
            // gives the second one again.
            lastVideoSsrc_ = base + 10;
        }
    }
    return out;
}

// Until processPranswer has added lines for a kind, its stored SSRC is 0 and sections of that kind
// are copied unchanged. The session part before the first media line is copied as well.
std::string SDPSsrcChanger::changeSSRC(std::string_view sdp) const {
    std::string out;
    out.reserve(sdp.size() + 64);
    for (const std::string& section : splitSDP2Medias(sdp)) {
        if (startsWith(section, "m=audio") && lastAudioSsrc_ > 0) {
            out += changeMediaSSRC(section, lastAudioSsrc_, lastCname_);
        } else if (startsWith(section, "m=video") && lastVideoSsrc_ > 0) {
            out += changeMediaSSRC(section, lastVideoSsrc_, lastCname_);
        } else {
            out += section;
        }
    }
    return out;
}

std::string SDPSsrcChanger::changeMediaSSRC(std::string_view section, int64_t ssrc, std::string_view cname) {
    std::string text(section);
    if (!cname.empty()) {
        size_t at = text.find("cname:");
        while (at != std::string::npos) {
            size_t end = at + 6;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
            if (end > at + 6) {
                std::string matched = text.substr(at, end - at);
                // The first CNAME that is not empty decides which value is replaced, and each
                // place where that same text occurs changes with it. The loop ends here because
                // the new text contains "cname:" too.
                text = replaceAll(text, matched, std::string("cname:").append(cname));
                break;
            }
            at = text.find("cname:", at + 6);
        }
    }
    if (ssrc <= 0) return text;

    // The FID group: its first line "a=ssrc-group:FID <n> <n>…".
    std::vector<std::string> group;
    {
        size_t at = text.find("a=ssrc-group:FID");
        while (at != std::string::npos && group.empty()) {
            size_t i = at + 16;
            // Takes numbers separated by exactly one space and stops at anything else. If a group
            // line yields no numbers, the search moves on to the next FID line.
            while (i + 1 < text.size() && text[i] == ' ' && isDigit(text[i + 1])) {
                size_t start = ++i;
                while (i < text.size() && isDigit(text[i])) ++i;
                group.push_back(text.substr(start, i - start));
            }
            if (group.empty()) at = text.find("a=ssrc-group:FID", at + 16);
        }
    }
    if (!group.empty()) {
        // Each listed SSRC maps to ssrc + its index; applied at once, so a new value equal to a
        // later old one is not mapped again.
        std::unordered_map<std::string, std::string> mapping;
        for (size_t k = 0; k < group.size(); ++k) {
            // For an FID group of 11 and 22 and a new SSRC of 123456790, 11 maps to 123456790 and
            // 22 to 123456791. A number listed twice keeps its first mapping.
            mapping.emplace(group[k], std::to_string(ssrc + static_cast<int64_t>(k)));
        }
        std::string out;
        out.reserve(text.size() + 16);
        bool first = true;
        // Splitting at LF leaves any CR on the line, and the LF is put back between lines, so the
        // line ends survive unchanged.
        for (std::string_view line : splitAt(text, "\n")) {
            if (!first) out.push_back('\n');
            first = false;
            bool rewrite = startsWith(line, "a=ssrc:") || startsWith(line, "a=ssrc-group:") ||
                           contains(line, "msid");
            if (!rewrite) {
                out.append(line);
                continue;
            }
            size_t i = 0;
            while (i < line.size()) {
                if (!isDigit(line[i])) {
                    out.push_back(line[i++]);
                    continue;
                }
                size_t start = i;
                while (i < line.size() && isDigit(line[i])) ++i;
                std::string token(line.substr(start, i - start));
                // Digits that touch a letter or another digit are part of a longer word. With 11
                // in the mapping, "11" behind a colon or space is replaced, while the digits in
                // "a11b" stay.
                bool bounded = (start == 0 || !std::isalnum(static_cast<unsigned char>(line[start - 1]))) &&
                               (i == line.size() || !std::isalnum(static_cast<unsigned char>(line[i])));
                auto found = bounded ? mapping.find(token) : mapping.end();
                out.append(found != mapping.end() ? found->second : token);
            }
        }
        return out;
    }

    // No group: every "a=ssrc:<digits>" (any case) takes the SSRC.
    std::string out;
    out.reserve(text.size());
    const std::string replacement = "a=ssrc:" + std::to_string(ssrc);
    size_t i = 0;
    while (i < text.size()) {
        // The colon is part of the match, so "a=ssrc-group:" lines are not touched here. A match
        // without digits behind it is copied character by character like the rest of the text.
        if (startsWithNoCase(std::string_view(text).substr(i), "a=ssrc:")) {
            size_t j = i + 7;
            size_t start = j;
            while (j < text.size() && isDigit(text[j])) ++j;
            if (j > start) {
                out += replacement;
                i = j;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace quorvel::media
