// The signalling client sets the media engine's configuration store (not a copy of its own).

#include <gtest/gtest.h>

#include <string>

#include "engine/base/xmediaconfig.h"
#include "media/signal/xsignalagent.h"

namespace {

// Sends JSON requests through a signalling agent built with do-nothing callbacks, then reads the
// results back through the engine's own getters, so a value kept in a private copy inside the
// agent would fail the test; both callbacks return 0 and hold no state.
int32_t noEvent(xsignal_client_json_st*, void*, const char*, int32_t, char*, int32_t*) { return 0; }
int32_t noSend(xsignal_client_json_st*, void*, const char*, int32_t, const char*, int32_t) { return 0; }

TEST(SignalStore, EnableXestAndDocDirReachTheEngineStore) {
    // The store is shared by the process, so it is reset before the test to give known starting
    // values and again at its end to leave nothing behind for later tests.
    quorvel::engine::resetMediaConfigForTests();
    xsignal_set_log_func([](const char*, int) {});
    xsignal_client_json_st* agent = xsignal_client_json_create(nullptr, noEvent, noSend);
    ASSERT_NE(agent, nullptr);
    auto req = [&](const std::string& text) {
        char out[512];
        int32_t length = sizeof out;
        return xsignal_client_json_req(agent, text.data(), static_cast<int32_t>(text.size()), out, &length);
    };
    EXPECT_EQ(xmedia_get_set_enable_send_xbwe(-1), 1);  // the store's value at start
    ASSERT_EQ(req(R"({"op":"enableXest","code":0})"), 0);
    EXPECT_EQ(xmedia_get_int_config("Send-XEst-Enable"), 0);
    ASSERT_EQ(req(R"({"op":"enableXestLog","code":1})"), 0);
    EXPECT_EQ(xmedia_get_int_config("Send-XEst-Dump"), 1);
    ASSERT_EQ(req(R"({"op":"setDocDir","rtcId":"/tmp/qmedia"})"), 0);
    ASSERT_NE(xmedia_get_doc_dir(), nullptr);
    EXPECT_STREQ(xmedia_get_doc_dir(), "/tmp/qmedia");
    xsignal_client_json_delete(agent);
    xsignal_set_log_func(nullptr);
    quorvel::engine::resetMediaConfigForTests();
}

}  // namespace
