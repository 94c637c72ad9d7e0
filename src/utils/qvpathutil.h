#pragma once
// Layout of the client's folders, and the file functions the core shares.

#include <cstdint>
#include <string>

namespace quorvel {

class QVPathUtil {
public:
    // An empty work path means "."; an empty log or download path means the default folder
    // under the work path (work + "/quorvelLog", work + "/appdata"), which is created.
    // Paths that are given are kept unchanged and not created.
    QVPathUtil(const std::string& workPath, const std::string& logPath, const std::string& downloadPath);
    virtual ~QVPathUtil() = default;

    const std::string& workPath() const { return mWorkPath; }
    std::string logPath() const { return mLogPath; }
    std::string downloadPath() const { return mDownloadPath; }

    // work + "/quorvelDB", created when missing.
    std::string dbPath() const;
    // dbPath() + "/" + user + ".db"; empty when `user` is not a safe path component.
    std::string dbPathForUser(const std::string& user) const;
    // work + "/quorvelDBPW", created when missing.
    std::string dbPasswordPath() const;
    // dbPasswordPath() + "/" + user + ".db"; empty when `user` is not a safe path component.
    std::string dbPasswordPathForUser(const std::string& user) const;
    // work + "/quorvelTemp", created when missing.
    std::string dbTempPath() const;
    // dbTempPath() + "/" + a random number + ".db" (the user is not part of the name).
    std::string dbTempPathForUser(const std::string& user) const;
    // download + "/" + user + "/" + conversation, both levels created; empty when either
    // component is not safe.
    std::string userAttachmentsPathForConversation(const std::string& user, const std::string& conversation) const;
    // The attachment folder of a conversation, on the send and the receive road alike:
    // download + "/" + the lower-cased user + "/" + the conversation, each made one path
    // component by escapedComponent (fallback "_"). Nothing is created.
    std::string conversationAttachmentsFolder(const std::string& user, const std::string& conversation) const;

    // A name taken from outside input that may be used as one path component: not empty,
    // not "." or "..", and free of "/", "\" and NUL.
    static bool isSafeComponent(const std::string& text);
    // Outside text (a user name, a conversation id, a remote file name) as one local path
    // component, the same name on the send and the receive road: "/", "\", "%", NUL and other
    // control bytes are percent-encoded, "." and ".." become "%2E" and "%2E%2E", the empty text
    // becomes `fallback`, and a result longer than kMaxLocalNameBytes becomes "long_" and a
    // 16-digit digest of the text.
    static std::string escapedComponent(const std::string& text, const std::string& fallback);
    // The extension of a file name with its dot, when it is 1 to kMaxFileExtensionChars ASCII
    // letters and digits; otherwise empty.
    static std::string safeExtension(const std::string& fileName);

    // 0 when the path exists; otherwise the result of creating that one folder (mode 0700).
    static int makeDirectory(const std::string& path);
    // The path exists (file or folder).
    static bool isFileExist(const std::string& path);
    // The path exists and is a folder.
    static bool isDirectory(const std::string& path);
    // Size of a regular file; 0 for an empty or missing path and for anything else.
    static int64_t fileSize(const std::string& path);
    // False when `from` does not exist; otherwise whether the rename succeeded.
    static bool renameFile(const std::string& from, const std::string& to);
    // Deletes a file, or a folder with everything in it. Symbolic links are removed
    // themselves and never followed. False when the path does not exist or on the first failure.
    static bool removeFile(const std::string& path);
    // What follows the last "/" or "\" (the whole path when there is none).
    static std::string lastPathComponent(const std::string& path);
    // What precedes the last "/" or "\" (empty when there is none or it is the first character).
    static std::string filePath(const std::string& path);
    // When `path` exists, replaces it by the first free name with "(1)", "(2)", ... inserted
    // before the extension of its last component (or appended when that has none) and
    // returns true; otherwise leaves it unchanged and returns false.
    static bool existFileChangePath(std::string& path);

private:
    std::string folderUnderWork(const char* name) const;

    std::string mWorkPath;
    std::string mLogPath;
    std::string mDownloadPath;
};

}  // namespace quorvel
