// The list and model readers of groups and chat rooms: the joined, public and chat-room list
// readers, the cut of an over-long list before it is built, and the details, member, ban, mute
// and member-change readers. Checks what the headers promise: no more objects than the cap, no
// object without an id, every element either read or counted unreadable, a cut list that parses
// with exactly the cap's elements, no empty name in any set, and no name outside a member-change
// request applied.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "fuzz/fuzz_support.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvmucmanager.h"
#include "src/utils/qvlog.h"

namespace {

using namespace quorvel;
using quorvel::fuzz::require;

class Creator : public QVMucCreator {};

void noEmpty(const std::vector<std::string>& names, const char* what) {
    for (const auto& name : names) require(!name.empty(), what);
}

void checkRecord(const QVMucPrivate& record) {
    noEmpty(record.members(), "no empty member");
    noEmpty(record.bans(), "no empty ban");
    noEmpty(record.admins(), "no empty admin");
    noEmpty(record.onlineAdmins(), "no empty online admin");
    for (const auto& [name, expiry] : record.mutes()) require(!name.empty(), "no empty mute");
    require(record.members().size() <= 2 * kMucMaxItemsPerAnswer, "members bounded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelError);
        return true;
    }();
    (void)quiet;
    fuzz::Input input(data, size);
    const size_t smallCap = 1 + input.byte() % 8;
    const int which = input.byte() % 4;
    const std::string text = input.rest();

    // The cut of an over-long list.
    std::string cut;
    if (mucjson::capTopLevelArray(text, "data", smallCap, cut)) {
        rapidjson::Document doc;
        require(mucjson::parse(doc, cut), "a cut list parses");
        const rapidjson::Value* list = mucjson::data(doc);
        require(list && list->IsArray() && list->Size() == smallCap, "a cut list holds the cap's elements");
    } else {
        rapidjson::Document doc;
        if (mucjson::parse(doc, text) && doc.IsObject()) {
            const rapidjson::Value* list = mucjson::data(doc);
            if (list && list->IsArray()) require(list->Size() <= smallCap, "an uncut list is within the cap");
        }
    }

    Creator creator;
    QVMucManager groups(nullptr, false, &creator);
    QVMucManager rooms(nullptr, true, &creator);

    // The list readers.
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<std::shared_ptr<QVBaseObject>> out;
        std::string cursor;
        int count = 0;
        QVMucManager::ListReading reading;
        QVMucManager& client = kind == 2 ? rooms : groups;
        const int code = client.processFetchMucsResponse(
            text, out, which % 2 ? QVMucManager::MUC_FETCH_CURSOR : QVMucManager::MUC_FETCH_PAGE, kind == 1, cursor,
            count, &reading);
        if (code != 0) {
            require(out.empty(), "a rejected list makes no objects");
            continue;
        }
        require(out.size() <= kMucMaxItemsPerAnswer, "no more objects than the cap");
        require(reading.elements <= kMucMaxItemsPerAnswer, "no more elements read than the cap");
        require(reading.elements == out.size() + reading.unreadable, "each element read or unreadable");
        for (const auto& object : out) {
            auto muc = std::dynamic_pointer_cast<QVMuc>(object);
            require(muc && !muc->mucId().empty(), "every object has an id");
            checkRecord(*muc->mucPrivate());
        }
    }

    // The readers of one group's details, members, bans, mutes and member changes.
    QVMucPrivate record("g1", which == 3);
    std::string cursor;
    std::vector<std::string> names;
    std::vector<QVMucMute> mutes;
    switch (which) {
        case 0:
            groups.processFetchOwnerAndAdminResponse(&record, text);
            break;
        case 1:
            groups.processFetchCursorMembersResponse(&record, text, cursor, names, true);
            noEmpty(names, "no empty member read");
            break;
        case 2:
            groups.processFetchBansResponse(&record, text, names, true);
            noEmpty(names, "no empty ban read");
            groups.processFetchMutesResponse(&record, text, mutes, true);
            break;
        default: {
            const std::vector<std::string> asked = {"a", "b"};
            const int code = rooms.processMucOccupantsResponse(&record, text, QVMucManager::MUC_LIST_BLOCK, asked);
            for (const auto& ban : record.bans()) {
                require(std::find(asked.begin(), asked.end(), ban) != asked.end(), "only asked names applied");
            }
            if (code == 0) require(!record.bans().empty(), "a success applied an asked name");
            break;
        }
    }
    checkRecord(record);
    return 0;
}
