#pragma once
// A database over a temporary work folder, and the sqlite3 command line for checking what the
// database wrote.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "src/utils/qvpathutil.h"
#include "tests/support/test_env.h"

namespace quorvel::test {

// Quotes a text for the shell.
inline std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs `sql` with the sqlite3 command line on `file`; the output without its last newline.
inline std::string sqliteCli(const std::string& file, const std::string& sql) {
    std::string output;
    const int rc = runCommand("sqlite3 -batch " + shellQuote(file) + " " + shellQuote(sql) + " 2>&1", &output);
    EXPECT_EQ(rc, 0) << sql << " -> " << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Damages a closed database file beyond its first page: the second half of the leaf pages of
// `table` is overwritten with noise, so that the file opens and its schema reads, while a
// statement that reaches those rows fails. Empty on success, else what went wrong.
inline std::string damageLeafPages(const std::string& file, const std::string& table) {
    const std::string size = sqliteCli(file, "PRAGMA page_size;");
    const std::string listed =
        sqliteCli(file, "SELECT pageno FROM dbstat WHERE name='" + table + "' AND pagetype='leaf' ORDER BY pageno;");
    std::vector<size_t> leaves;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) leaves.push_back(std::stoul(line));
    }
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) return "page size: " + size;
    if (leaves.size() < 4) return "too few leaf pages of " + table + ": " + listed;
    const size_t pageSize = std::stoul(size);
    std::string bytes = readFile(file);
    std::mt19937 random(7);
    for (size_t i = leaves.size() / 2; i < leaves.size(); ++i) {
        const size_t start = (leaves[i] - 1) * pageSize;
        if (start + pageSize > bytes.size()) return "page " + std::to_string(leaves[i]) + " lies past the file's end";
        for (size_t k = 0; k < pageSize; ++k) bytes[start + k] = static_cast<char>(random() & 0xff);
    }
    return writeFile(file, bytes) ? std::string() : "could not write " + file;
}

struct DatabaseEnv {
    DatabaseEnv() : paths(std::make_shared<QVPathUtil>(dir.path(), "", "")) {
        database = std::make_shared<QVDatabase>(paths);
        configs = std::make_shared<QVChatConfigs>(dir.path(), dir.path(), "org#app", 1);
        configManager = std::make_shared<QVConfigManager>(database, paths);
        configManager->updateChatConfigs(configs);
        database->setConfigManager(configManager);
    }
    ~DatabaseEnv() { database->close(); }

    bool open(const std::string& user = "alice") { return database->open(user, "device", false); }
    std::string file(const std::string& user = "alice") const { return dir.path() + "/quorvelDB/" + user + ".db"; }
    std::string cli(const std::string& sql, const std::string& user = "alice") const {
        return sqliteCli(file(user), sql);
    }
    void sortByServerTime(bool byServer) { configs->sortMessageByServerTime = byServer; }

    TempDir dir;
    std::shared_ptr<QVPathUtil> paths;
    std::shared_ptr<QVDatabase> database;
    std::shared_ptr<QVChatConfigs> configs;
    std::shared_ptr<QVConfigManager> configManager;
};

// A store over a given work folder, as a start of the application makes it.
struct StoreOver {
    explicit StoreOver(const std::string& folder, bool keepTokenAtRest = true)
        : paths(std::make_shared<QVPathUtil>(folder, "", "")) {
        database = std::make_shared<QVDatabase>(paths);
        configs = std::make_shared<QVChatConfigs>(folder, folder, "org#app", 1);
        configs->keepTokenAtRest = keepTokenAtRest;
        configManager = std::make_shared<QVConfigManager>(database, paths);
        configManager->updateChatConfigs(configs);
        database->setConfigManager(configManager);
    }
    void end() {
        configManager.reset();
        database.reset();
    }
    std::shared_ptr<QVPathUtil> paths;
    std::shared_ptr<QVDatabase> database;
    std::shared_ptr<QVChatConfigs> configs;
    std::shared_ptr<QVConfigManager> configManager;
};

}  // namespace quorvel::test
