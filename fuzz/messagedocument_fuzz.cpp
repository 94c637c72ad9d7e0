// The JSON document of a message (the msgbody column and the payload of a received item). Checks
// what the encoder's header promises: a decoded message holds at most kMaxBodiesPerMessage bodies
// and kMaxExtAttributesPerMessage attributes; what it writes decodes again, and writing that
// gives the same text (decode -> encode -> decode is stable, local members included or not). A
// page reads its rows through a document arena, which reads the text in place: it decodes every
// input to the same message (or refuses the same inputs), also right after another document.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/message/qvmessageconstants.h"
#include "src/message/qvmessageencoder.h"
#include "src/runtime/qvjsonreader.h"
#include "src/utils/qvlog.h"

namespace {

using namespace quorvel;
using quorvel::fuzz::require;

void checkStable(QVMessage& message, bool includeLocal) {
    const std::string first = QVMessageEncoder::encodeToJson(message, includeLocal);
    auto again = QVMessageEncoder::decodeFromJson(first);
    require(again != nullptr, "a written document decodes");
    require(again->bodies().size() == message.bodies().size(), "every written body comes back");
    require(again->ext().size() == message.ext().size(), "every written attribute comes back");
    const std::string second = QVMessageEncoder::encodeToJson(*again, includeLocal);
    require(first == second, "a written document writes back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelError);
        return true;
    }();
    (void)quiet;
    auto message = QVMessageEncoder::decodeFromJson(reinterpret_cast<const char*>(data), size);
    // One arena for the whole run, as a page keeps one for its rows: the document read before
    // this input is still in it.
    static json::DocumentArena arena;
    auto inPlace = QVMessageEncoder::decodeFromJson(reinterpret_cast<const char*>(data), size, arena);
    require((inPlace != nullptr) == (message != nullptr), "the arena refuses what the document reader refuses");
    if (!message) return 0;
    require(QVMessageEncoder::encodeToJson(*inPlace, true) == QVMessageEncoder::encodeToJson(*message, true),
            "the arena decodes the same message");
    require(message->bodies().size() <= kMaxBodiesPerMessage, "bodies within the cap");
    require(message->ext().size() <= kMaxExtAttributesPerMessage, "attributes within the cap");
    checkStable(*message, true);
    checkStable(*message, false);
    return 0;
}
