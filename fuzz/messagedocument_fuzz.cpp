// The JSON document of a message (the msgbody column and the payload of a received item). Checks
// what the encoder's header promises: a decoded message holds at most kMaxBodiesPerMessage bodies
// and kMaxExtAttributesPerMessage attributes; what it writes decodes again, and writing that
// gives the same text (decode -> encode -> decode is stable, local members included or not).

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/message/qvmessageconstants.h"
#include "src/message/qvmessageencoder.h"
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
    if (!message) return 0;
    require(message->bodies().size() <= kMaxBodiesPerMessage, "bodies within the cap");
    require(message->ext().size() <= kMaxExtAttributesPerMessage, "attributes within the cap");
    checkStable(*message, true);
    checkStable(*message, false);
    return 0;
}
