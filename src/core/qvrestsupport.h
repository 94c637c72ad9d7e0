#pragma once
// What the REST clients of the group, chat-room, contact and push managers share: percent-encoding
// of URL pieces, answer redaction for log lines, the next-host rule of a failed host, and the
// bearer header.

#include <string>
#include <vector>

namespace quorvel {

class QVConfigManager;

namespace restsupport {

// Deeper JSON values of a redacted answer are not shown at all.
inline constexpr int kRedactMaxDepth = 32;

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" percent-encoded (one path segment or query value).
std::string encodeComponent(const std::string& text);

// An answer text fit for a log line: members whose name speaks of a token, password or secret
// print "***" at any depth (deeper than kRedactMaxDepth: the value is hidden), and the given
// secrets (a "Bearer " prefix ignored) are blanked wherever else they occur.
std::string redactAnswer(const std::string& body, const std::vector<std::string>& secrets);

// The token and password of the login user, to blank out of logged answers.
std::vector<std::string> ownSecrets(QVConfigManager& config);

// The base URL to try after a host failure (-5): the next REST host that may carry the token, or
// empty when there is none. Every client moves on; none retries the host that just failed.
std::string nextHostBase(QVConfigManager& config);

}  // namespace restsupport
}  // namespace quorvel
