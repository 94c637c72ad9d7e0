/*
 * Splits URL text and decodes percent escapes; splitting before decoding keeps an escaped
 * separator inside its piece.
 */
#include "tools/localserver/urltext.h"

namespace quorvel::localserver::urltext {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound lets an escape end the text: in "%41", i + 2 is 2, below 3, and 4 * 16 + 1
        // gives "A". Output isn't rescanned, so "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        // "a//b" split at "/" gives "a", "" and "b"; empty text gives one empty piece, so the
        // result is never empty.
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

}  // namespace quorvel::localserver::urltext
