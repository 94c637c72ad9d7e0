/*
 * Builds a one-line debug text piece by piece in a mutable buffer, so that const objects can be
 * dumped. Values and closing brackets leave ", " behind them, and the next closing bracket or the
 * final toString() takes the last one off again. Text values are escaped on the way in, while
 * names are appended as they stand. The buffer has no lock, so two threads must not dump the same
 * object at once.
 */
#include "protocol/basenode.h"

#include <charconv>
#include <string>

namespace quorvel::protocol {

BaseNode::~BaseNode() = default;

std::string BaseNode::toString() const {
    removeLastComma();
    std::string result;
    // Without the swap a second dump of the same object would begin with the text of the first.
    result.swap(text_);
    return result;
}

std::string BaseNode::escapeControl(const std::string& text) {
    size_t special = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) ++special;
    }
    if (special == 0) return text;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The longest escape has four characters, three more than the byte it replaces, so the string
    // never has to grow.
    out.reserve(text.size() + special * 3);
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                // High half first: the byte 0x1f gives '1' and then 'f'.
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

void BaseNode::startObj() const { text_ += "{ "; }

void BaseNode::endObj() const {
    removeLastComma();
    text_ += " }, ";
}

void BaseNode::startArray() const { text_ += "[ "; }

void BaseNode::endArray() const {
    removeLastComma();
    text_ += " ], ";
}

void BaseNode::setProperty(const std::string& name) const {
    text_ += name;
    text_ += " : ";
}

void BaseNode::setValue(const std::string& text) const {
    bool clean = true;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            clean = false;
            break;
        }
    }
    text_ += clean ? text : escapeControl(text);
    text_ += ", ";
}

void BaseNode::setHiddenText(const std::string& text) const {
    text_ += "(";
    text_ += std::to_string(text.size());
    text_ += " bytes), ";
}

void BaseNode::setValue(const char* text) const { setValue(std::string(text ? text : "")); }

void BaseNode::setValue(bool value) const { text_ += value ? "true, " : "false, "; }

void BaseNode::setValue(long long value) const {
    // The longest value is the smallest 64-bit integer, a sign and 19 digits, so to_chars has room
    // enough.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    text_.append(buffer, end);
    text_ += ", ";
}

void BaseNode::setValue(unsigned long long value) const {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    text_.append(buffer, end);
    text_ += ", ";
}

void BaseNode::setValue(double value) const {
    // The default stream formatting: 6 significant digits, as the C conversion %g prints them in
    // the C locale (whatever locale the application has set).
    char buffer[48];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    (void)ec;
    text_.append(buffer, end);
    text_ += ", ";
}

void BaseNode::removeLastComma() const {
    const size_t n = text_.size();
    // "{ a : 1, " shrinks to "{ a : 1", while a bare "{ " is too short and stays.
    if (n >= 3 && text_[n - 2] == ',') text_.resize(n - 2);
}

}  // namespace quorvel::protocol
