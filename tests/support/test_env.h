#pragma once
// Helpers shared by the test suites.
#include <string>

namespace quorvel::test {

// A fresh, empty folder under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status and stores its standard output.
int runCommand(const std::string& command, std::string* output = nullptr);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file; false on failure.
bool writeFile(const std::string& path, const std::string& content);

// Decodes `bytes` as `message` (full name, e.g. "quorvel.pb.JID") with protoc over the schema
// files; returns protoc's text form, or "<error>" followed by its message.
std::string protocDecode(const std::string& message, const std::string& bytes);

}  // namespace quorvel::test
