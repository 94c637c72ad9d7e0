/*
 * Prepares text for REST clients: it percent-encodes URL pieces and masks credentials in answers
 * before they are logged. Redaction runs in two passes, first by JSON member name, then by literal
 * secret value, so a body that does not parse still gets the second pass. The config manager
 * supplies the user's own secrets and the next host.
 */
#include "src/core/qvrestsupport.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>

#include "src/core/qvconfigmanager.h"

namespace quorvel::restsupport {

namespace {

// Matches substrings regardless of case, so "accessToken" and "token_type" both count.
bool secretName(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("token") != std::string::npos || name.find("password") != std::string::npos ||
           name.find("secret") != std::string::npos;
}

void redactValue(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator, int depth) {
    // The root is depth 0, so whatever sits 33 levels down is replaced whole, scalars included.
    if (depth > kRedactMaxDepth) {
        value.SetString("***", allocator);
        return;
    }
    if (value.IsObject()) {
        // By index: the non-const member iterators do not compare unambiguously under C++20.
        for (rapidjson::SizeType i = 0; i < value.MemberCount(); ++i) {
            auto& member = *(value.MemberBegin() + i);
            if (secretName(std::string(member.name.GetString(), member.name.GetStringLength()))) {
                member.value.SetString("***", allocator);
            } else {
                redactValue(member.value, allocator, depth + 1);
            }
        }
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray()) redactValue(item, allocator, depth + 1);
    }
}

void blank(std::string& text, std::string secret) {
    const std::string prefix = "Bearer ";
    if (secret.rfind(prefix, 0) == 0) secret = secret.substr(prefix.size());
    // An empty needle would match at every position, and the loop below would keep inserting text.
    if (secret.empty()) return;
    // Resuming 3 characters on skips the inserted "***", so a secret made of asterisks cannot
    // match its own replacement forever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

}  // namespace

std::string encodeComponent(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep the shift below within 0 to 15; a space (0x20) becomes "%20".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string redactAnswer(const std::string& body, const std::vector<std::string>& secrets) {
    std::string out = body;
    rapidjson::Document doc;
    // Iterative parsing keeps deeply nested input from exhausting the stack; redactValue then cuts
    // the depth before the recursive Accept.
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (!doc.HasParseError() && (doc.IsObject() || doc.IsArray())) {
        redactValue(doc, doc.GetAllocator(), 0);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        out.assign(buffer.GetString(), buffer.GetSize());
    }
    for (const auto& secret : secrets) blank(out, secret);
    return out;
}

std::vector<std::string> ownSecrets(QVConfigManager& config) {
    auto& info = config.loginInfo();
    // Either entry may be empty; blank skips those.
    return {info.loginToken(), info.loginPassword()};
}

std::string nextHostBase(QVConfigManager& config) { return config.passwordRequestBaseUrl(true); }

}  // namespace quorvel::restsupport
