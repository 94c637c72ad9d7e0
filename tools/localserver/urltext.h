#pragma once
// Reading the parts of a request URL the local server's routes take apart by hand.

#include <string>
#include <vector>

namespace quorvel::localserver::urltext {

// Percent-decodes `text`; a "%" not followed by two hex digits stays as it is.
std::string decode(const std::string& text);
// The pieces between separators, empty ones included.
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace quorvel::localserver::urltext
