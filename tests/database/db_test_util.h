#pragma once
// A database over a temporary work folder, and the sqlite3 command line for checking what the
// database wrote.

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace quorvel::test
