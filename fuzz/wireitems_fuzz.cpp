// The wire reader with every received item's parse and dump. Checks the reader's promise (whole
// fields only, at every depth: what is kept serialises to bytes the runtime reads back) and that
// no dump holds a control character.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "protocol/conferencebody.h"
#include "protocol/frameconstants.h"
#include "protocol/messagebody.h"
#include "protocol/meta.h"
#include "protocol/mucbody.h"
#include "protocol/provision.h"
#include "protocol/redud.h"
#include "protocol/rosterbody.h"
#include "protocol/statisticsbody.h"
#include "protocol/syncitems.h"
#include "protocol/wireparse.h"

namespace {

using namespace quorvel;
using quorvel::fuzz::hasControl;
using quorvel::fuzz::require;

// Serialises what a reader kept and parses the bytes into a fresh object of the same type. A parse
// that fails means the reader let a broken or half-read field through, and `what` names the item
// in the report.
template <class Pb>
void requireWhole(const Pb& message, const char* what) {
    Pb again;
    require(again.ParseFromString(message.SerializeAsString()), what);
}

void checkDump(const std::string& dump) { require(!hasControl(dump), "a dump holds a control character"); }

}  // namespace

// The first byte picks the item type and the rest is its wire data, so one target reaches every
// reader here. Byte 10, for example, gives 10 % 9 = 1, the unread answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::Input input(data, size);
    const uint8_t kind = input.byte();
    const std::string bytes = input.rest();

    // The remainder runs from 0 to 8, and `default` takes only 8. A new case needs a larger
    // modulus, which also changes the type that existing inputs select.
    switch (kind % 9) {
        case 0: {
            protocol::SyncDL sync(bytes);
            requireWhole(sync.pb(), "a download kept a partial field");
            checkDump(sync.toString());
            // Each item goes through every item type whatever kind it says it is, so a type also
            // meets bodies meant for another one.
            for (int i = 0; i < sync.metaSize(); ++i) {
                const pb::Meta& item = sync.meta(i);
                requireWhole(item, "an item kept a partial field");
                checkDump(protocol::Meta(item).toString());
                protocol::Message message(item);
                // The body pointer may be null, so only a body that exists is checked; the message
                // is dumped either way.
                if (message.messageBody()) requireWhole(message.messageBody()->pb(), "a body kept a partial field");
                checkDump(message.toString());
                checkDump(protocol::Statistics(item).toString());
                checkDump(protocol::MUCMeta(item).toString());
                checkDump(protocol::RosterMeta(item).toString());
                checkDump(protocol::Conference(item).toString());
            }
            break;
        }
        case 1: {
            protocol::UnreadDL unread(bytes);
            requireWhole(unread.pb(), "an unread answer kept a partial field");
            checkDump(unread.toString());
            break;
        }
        case 2: {
            protocol::Notice notice(bytes);
            requireWhole(notice.pb(), "a notice kept a partial field");
            checkDump(notice.toString());
            break;
        }
        case 3: {
            protocol::Provision provision(bytes);
            requireWhole(provision.pb(), "a provision kept a partial field");
            checkDump(provision.toString());
            break;
        }
        case 4: {
            protocol::REdud envelope(bytes);
            // `pb()` can be null here, and the dump must still work then.
            if (envelope.pb()) requireWhole(*envelope.pb(), "an envelope kept a partial field");
            checkDump(envelope.debugStringWithPayload("payload"));
            break;
        }
        case 5: {
            protocol::MessageBody body;
            // The caps are required only of a body that parsed. The two checks after this block
            // also run when the parse is refused, since whatever is left in the object must still
            // be whole and printable.
            if (body.parseFromString(bytes)) {
                require(body.contents().size() <= protocol::kMaxContentsPerMessage, "content cap");
                require(body.exts().size() <= protocol::kMaxExtsPerMessage, "extension cap");
            }
            requireWhole(body.pb(), "a message body kept a partial field");
            checkDump(body.toString());
            break;
        }
        case 6: {
            protocol::MUCBody body;
            // The result is ignored on purpose of the checks below: they must hold for a refused
            // body as well as an accepted one.
            body.parseFromString(bytes);
            requireWhole(body.pb(), "a MUC body kept a partial field");
            checkDump(body.toString());
            break;
        }
        case 7: {
            protocol::RosterBody body;
            body.parseFromString(bytes);
            requireWhole(body.pb(), "a roster body kept a partial field");
            checkDump(body.toString());
            break;
        }
        // Reached for remainder 8 only. The same bytes are read twice, as a conference body and as
        // a statistics body.
        default: {
            protocol::ConferenceBody body;
            body.parseFromString(bytes);
            requireWhole(body.pb(), "a conference body kept a partial field");
            checkDump(body.toString());
            protocol::StatisticsBody statistics(bytes);
            requireWhole(statistics.pb(), "a statistics body kept a partial field");
            checkDump(statistics.toString());
            break;
        }
    }
    return 0;
}
