#pragma once
// The local server's event log: one line per event, written whole to a sink (stdout by default).
// Values that come from peers go through `quote`, which escapes control characters so that no peer
// can forge a line. Passwords, tokens and keys are never handed to it.

#include <functional>
#include <mutex>
#include <string>

namespace quorvel::localserver {

class ServerLog {
public:
    using Sink = std::function<void(const std::string& line)>;

    // An empty sink writes to stdout.
    explicit ServerLog(Sink sink = {});

    // Writes "[localserver] " + text as one line.
    void line(const std::string& text) const;

    // The text with backslash, CR, LF, TAB and every other control byte escaped ("\\n", "\\x01").
    static std::string quote(const std::string& text);

private:
    Sink mSink;
    mutable std::mutex mMutex;
};

}  // namespace quorvel::localserver
