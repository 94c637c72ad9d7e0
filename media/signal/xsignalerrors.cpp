/*
 * Gives status codes their texts. Lookups go through a map built from the table on first use, and
 * a code without a row falls back to the text of -1; the table itself can also be read in order.
 */
#include "media/signal/xsignalerrors.h"

#include <map>

namespace quorvel::xsig {

namespace {

// New rows go before the end row, where the map builder stops. If a code appears twice, lookups
// find the first row.
const IntStringPair kErrorTable[] = {
    {0, "none"},
    {-1, "unknown-error"},
    {-102, "invalid-arg"},
    {-106, "cancel"},
    {-108, "no-net"},
    {-109, "not-connected"},
    {-112, "connect-timeout"},
    {-113, "join-timeout"},
    {-122, "already-join"},
    {-123, "already-publish"},
    {-124, "already-subscribe"},
    {-142, "none-exist-session"},
    {-143, "none-exist-publish"},
    {-144, "none-exist-subscribe"},
    {-145, "non-exist-stream"},
    {-400, "reason-normal-hangup"},
    {-401, "reason-no-response"},
    {-402, "reason-reject"},
    {-403, "reason-busy"},
    {-404, "reason-fail"},
    {-405, "reason-unsupported"},
    {-410, "reason-enter-other-device"},
    {-411, "reason-conference-dismissed"},
    {-500, "invalid-ticket"},
    {-502, "expired-ticket"},
    {-504, "expired-session"},
    {-506, "non-exist-conference"},
    {-507, "unsupported"},
    {XSIG_ERR_TABLE_END, ""},
};

// Built once, on first use (thread-safe static initialisation); read-only afterwards, and never
// destroyed: signalling threads may still look a code up while the process exits.
const std::map<int32_t, const IntStringPair*>& errorMap() {
    static const std::map<int32_t, const IntStringPair*>& map = *new const std::map<int32_t, const IntStringPair*>([] {
        std::map<int32_t, const IntStringPair*> m;
        // The end row never enters the map, so looking up -99999 finds nothing.
        for (const IntStringPair* p = kErrorTable; p->code != XSIG_ERR_TABLE_END; ++p) m.emplace(p->code, p);
        return m;
    }());
    return map;
}

}  // namespace

const IntStringPair* get_error_pair(int32_t code) {
    const auto& map = errorMap();
    auto it = map.find(code);
    return it == map.end() ? nullptr : it->second;
}

const char* get_error_string(int32_t code) {
    const IntStringPair* pair = get_error_pair(code);
    // Needs the -1 row to exist, as its pointer is used unchecked: -999 gives "unknown-error".
    if (!pair) pair = get_error_pair(XSIG_ERR_UNKNOWN);
    return pair->text;
}

const IntStringPair* error_table(int* count) {
    // Counts the end row too; a null count is allowed.
    if (count) *count = static_cast<int>(sizeof(kErrorTable) / sizeof(kErrorTable[0]));
    return kErrorTable;
}

}  // namespace quorvel::xsig
