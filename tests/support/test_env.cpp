/*
 * Gives the tests temporary folders, shell commands and whole-file access, and combines all three
 * in protocDecode, which runs protoc on a file of message bytes.
 */
#include "tests/support/test_env.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace quorvel::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumatrine-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. On failure the
    // path stays empty, and the destructor then removes nothing.
    char* made = mkdtemp(pattern.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = out;
    // A command ended by a signal gives -1, as does one that could not be started through popen; a
    // normal exit gives its own code, for example 3 for "exit 3".
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string protocDecode(const std::string& message, const std::string& bytes) {
    TempDir dir;
    const std::string in = dir.file("in.bin");
    const std::string err = dir.file("err.txt");
    if (!writeFile(in, bytes)) return "<error>cannot write input";
    std::string cmd = std::string(LUMATRINE_PROTOC) + " --proto_path=" + LUMATRINE_PROTO_DIR +
                      " --decode=" + message + " " + LUMATRINE_PROTO_DIR + "/*.proto < " + in + " 2> " + err;
    std::string out;
    int rc = runCommand(cmd, &out);
    // The error text is read before `dir` goes out of scope and deletes it.
    if (rc != 0) return "<error>" + readFile(err);
    return out;
}

}  // namespace quorvel::test
