// The push settings record: reading the server's document and building update parameters.

#include <gtest/gtest.h>

#include "src/push/qvpushconfigs.h"

namespace quorvel::test {
namespace {

// "name|style|status|start|end|ids" of a record, "none" without one.
std::string describe(const std::shared_ptr<QVPushConfigs>& c) {
    // A null pointer prints as "none", which keeps a refused document apart from an accepted one
    // without settings; the latter prints as "|0|2|-1|-1|".
    if (!c) return "none";
    std::string ids;
    // The comma goes before an id once there is text in front of it, so the ids 9 and 1 print as
    // "9,1". They keep the record's own order, which lets a case pin it.
    for (const auto& id : c->getIgnoredGroupIds()) ids += (ids.empty() ? "" : ",") + id;
    return c->getDisplayName() + "|" + std::to_string(c->getDisplayStyle()) + "|" +
           std::to_string(c->getDisplayStatus()) + "|" + std::to_string(c->getNoDisturbingStartHour()) + "|" +
           std::to_string(c->getNoDisturbingEndHour()) + "|" + ids;
}

// The helper puts a comma after the username, so `members` must hold at least one member; an empty
// text would leave a trailing comma and make the document malformed.
std::string entity(const std::string& members) { return R"({"entities":[{"username":"alice",)" + members + "}]}"; }

// The cases separate two outcomes. A text that does not parse or whose root is no object gives no
// record, while a usable root with odd or missing members gives a record with defaults. The hours
// also decide the status: with the flag true, 0 and 24 give 0, while 22 and 7, or no hours, give
// 1. With the flag false the status is 2 and the hours are dropped.
TEST(PushConfigs, ReadingTheSettingsDocument) {
    // Read in the order of describe: empty name, style 0, status 2, both hours -1 and no ids.
    const std::string defaults = "|0|2|-1|-1|";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty text", "", "none"},
        {"array root", "[]", "none"},
        {"null root", "null", "none"},
        {"malformed", "{\"entities\":[", "none"},
        {"empty object", "{}", defaults},
        {"entities empty", R"({"entities":[]})", defaults},
        {"entities an object", R"({"entities":{"nickname":"x"}})", defaults},
        {"first element no object", R"({"entities":[1,{"nickname":"x"}]})", defaults},
        {"nickname and style", entity(R"("nickname":"Al","notification_display_style":1)"), "Al|1|2|-1|-1|"},
        {"all day", entity(R"("notification_no_disturbing":true,"notification_no_disturbing_start":0,"notification_no_disturbing_end":24)"),
         "|0|0|0|24|"},
        {"custom hours", entity(R"("notification_no_disturbing":true,"notification_no_disturbing_start":22,"notification_no_disturbing_end":7)"),
         "|0|1|22|7|"},
        {"on without hours", entity(R"("notification_no_disturbing":true)"), "|0|1|-1|-1|"},
        {"off with hours", entity(R"("notification_no_disturbing":false,"notification_no_disturbing_start":22,"notification_no_disturbing_end":7)"),
         defaults},
        {"flag as a number", entity(R"("notification_no_disturbing":1)"), defaults},
        {"style as a fraction", entity(R"("notification_display_style":1.5)"), defaults},
        {"style as text", entity(R"("notification_display_style":"1")"), defaults},
        {"style beyond 32 bits", entity(R"("notification_display_style":4294967296)"), defaults},
        {"bare prefix", entity(R"("notification_ignore_":true)"), defaults},
        {"ignore false", entity(R"("notification_ignore_42":false)"), defaults},
        {"ignore true", entity(R"("notification_ignore_42":true)"), "|0|2|-1|-1|42"},
        {"prefix inside a longer name", entity(R"("x_notification_ignore_42":true,"notification_ignore_7":true)"),
         "|0|2|-1|-1|7"},
        {"ignore as text", entity(R"("notification_ignore_42":"true")"), defaults},
        {"several in member order", entity(R"("notification_ignore_9":true,"notification_ignore_1":true)"),
         "|0|2|-1|-1|9,1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(QVPushConfigs::pushConfigsFromString(c.text)), c.expected) << c.name;
    }
}

// Statuses 0 and 1 are both sent as 1 and status 2 as 0, while a negative style or status leaves
// its key out. Hours go out as a pair or not at all: 8 and 8 are dropped, and so are 22 and 25,
// although 22 alone is a valid hour. The expected texts list the keys alphabetically.
TEST(PushConfigs, UpdateParametersLeaveOutWhatIsUnsetOrOff) {
    struct Case {
        const char* name;
        std::string nickname;
        int style, status, start, end;
        std::string expected;
    } cases[] = {
        {"defaults", "", 0, 2, -1, -1, "notification_display_style=0;notification_no_disturbing=0;"},
        {"nickname", "Al", 0, 2, -1, -1, "nickname=Al;notification_display_style=0;notification_no_disturbing=0;"},
        {"equal hours", "", 1, 1, 8, 8, "notification_display_style=1;notification_no_disturbing=1;"},
        {"all day", "", 0, 0, 0, 24,
         "notification_display_style=0;notification_no_disturbing=1;notification_no_disturbing_end=24;"
         "notification_no_disturbing_start=0;"},
        {"off with hours", "", 0, 2, 22, 7, "notification_display_style=0;notification_no_disturbing=0;"},
        {"negative style and status", "", -1, -1, 22, 7,
         "notification_no_disturbing_end=7;notification_no_disturbing_start=22;"},
        {"hour beyond a day", "", 0, 1, 22, 25, "notification_display_style=0;notification_no_disturbing=1;"},
    };
    for (const auto& c : cases) {
        QVPushConfigs configs;
        configs.setDisplayName(c.nickname);
        configs.setDisplayStyle(c.style);
        configs.setDisplayStatus(c.status);
        configs.setNoDisturbingStartHour(c.start);
        configs.setNoDisturbingEndHour(c.end);
        // The id is set in every case and appears in no expected text, so a conversion that let
        // ignored groups through would fail the whole table.
        configs.setIgnoredGroupIds({"never-sent"});
        std::string got;
        for (const auto& [key, value] : configs.toParametersWithoutIgnoredGroupIds()) {
            got += key + "=" + value.value<std::string>() + ";";
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::test
