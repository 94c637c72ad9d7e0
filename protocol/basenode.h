#pragma once
// Base of every wrapper of the chat link: builds the one-line debug text ("dump") of an object.
//
// Format: an object is "{ " + members + " }", a member is name + " : " + value, members and array
// values are separated by ", ", an array is "[ " + values + " ]". Texts are written without quotes;
// control characters in them (CR, LF, tab, any byte below 0x20 and DEL) are written escaped
// ("\r", "\n", "\t", "\xHH") so that a peer cannot break or forge log lines. Content (see setHiddenText)
// is written as its size only, and secrets as "***". A dump therefore never
// holds a control character, and inserting one dump into another as a text value leaves it unchanged.

#include <string>

namespace quorvel::protocol {

class BaseNode {
public:
    BaseNode() = default;
    // The text under construction belongs to the object; a copy starts with an empty one.
    BaseNode(const BaseNode&) {}
    BaseNode& operator=(const BaseNode&) { return *this; }
    virtual ~BaseNode();

    // The object's dump. Wrappers override it: startObj(), their members, endObj(), then
    // BaseNode::toString(). The base returns the text built so far (trailing ", " removed) and empties it.
    virtual std::string toString() const;

    // Text with control characters escaped as described above.
    static std::string escapeControl(const std::string& text);

protected:
    void startObj() const;
    void endObj() const;
    void startArray() const;
    void endArray() const;
    void setProperty(const std::string& name) const;

    void setValue(const std::string& text) const;
    void setValue(const char* text) const;
    // Content of a user or a peer (message text and attachments, names, descriptions, reasons,
    // extension values, signalling documents): only its size is written, as "(N bytes)", so that
    // a dump keeps ids, types and sizes and never the content.
    void setHiddenText(const std::string& text) const;
    void setValue(bool value) const;
    void setValue(long long value) const;
    void setValue(unsigned long long value) const;
    void setValue(double value) const;
    // Narrower integers go to the 64-bit forms (avoids ambiguous calls).
    void setValue(int value) const { setValue(static_cast<long long>(value)); }
    void setValue(long value) const { setValue(static_cast<long long>(value)); }
    void setValue(unsigned int value) const { setValue(static_cast<unsigned long long>(value)); }
    void setValue(unsigned long value) const { setValue(static_cast<unsigned long long>(value)); }

    // Drops a trailing ", " (when the text has at least 3 characters and its second-to-last is ",").
    void removeLastComma() const;

private:
    // Scratch text of the dump being built; dumping does not change the object's state.
    mutable std::string text_;
};

}  // namespace quorvel::protocol
