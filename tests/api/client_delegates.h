/*
 * Turns delegate callbacks into lines of text that a test can compare with what it expects. Each
 * override builds one line, starting with the callback's name or the event's kind, and hands it to
 * the Recorder given at construction. The delegates hold no other state, so several can share one
 * Recorder, but the lines don't say which object wrote them.
 */
#pragma once
// Client and multi-device delegates that write every call into a Recorder.

#include <string>
#include <vector>

#include "api/QVClientDelegate.h"
#include "api/QVMultiDevicesDelegate.h"
#include "tests/api/api_test_util.h"

namespace apitest {

// A null error, which stands for success, becomes "none"; code 205 with text "bad key" becomes
// "205 bad key".
inline std::string describe(const std::shared_ptr<QVError>& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
}

// Implements every operation, current and older names.
class FullClientDelegate : public QVClientDelegate {
public:
    explicit FullClientDelegate(Recorder& recorder) : r(recorder) {}
    void connectionStateDidChange(QVConnectionState state) override { r.note("connectionStateDidChange " + std::to_string(state)); }
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError> e) override { r.note("autoLoginDidCompleteWithError " + describe(e)); }
    void userAccountDidLoginFromOtherDevice() override { r.note("userAccountDidLoginFromOtherDevice"); }
    void userAccountDidRemoveFromServer() override { r.note("userAccountDidRemoveFromServer"); }
    void userDidForbidByServer() override { r.note("userDidForbidByServer"); }
    void userAccountDidForcedToLogout(std::shared_ptr<QVError> e) override { r.note("userAccountDidForcedToLogout " + describe(e)); }
    // The older names note their own spelling, so a test can tell which of two paired callbacks
    // ran.
    void didConnectionStateChanged(QVConnectionState state) override { r.note("didConnectionStateChanged " + std::to_string(state)); }
    void didAutoLoginWithError(std::shared_ptr<QVError> e) override { r.note("didAutoLoginWithError " + describe(e)); }
    void didLoginFromOtherDevice() override { r.note("didLoginFromOtherDevice"); }
    void didRemovedFromServer() override { r.note("didRemovedFromServer"); }
    // Held by reference and not owned: the Recorder must outlive the delegate.
    Recorder& r;
};

// Implements only the older names.
class OldNamesClientDelegate : public QVClientDelegate {
public:
    explicit OldNamesClientDelegate(Recorder& recorder) : r(recorder) {}
    // Same text as in FullClientDelegate, so expected lines fit both classes.
    void didConnectionStateChanged(QVConnectionState state) override { r.note("didConnectionStateChanged " + std::to_string(state)); }
    void didAutoLoginWithError(std::shared_ptr<QVError> e) override { r.note("didAutoLoginWithError " + describe(e)); }
    void didLoginFromOtherDevice() override { r.note("didLoginFromOtherDevice"); }
    void didRemovedFromServer() override { r.note("didRemovedFromServer"); }
    Recorder& r;
};

class RecordingMultiDevicesDelegate : public QVMultiDevicesDelegate {
public:
    explicit RecordingMultiDevicesDelegate(Recorder& recorder) : r(recorder) {}
    void multiDevicesContactEventDidReceive(int64_t event, const std::string& username, const std::string& ext) override {
        // The brackets keep an empty ext visible, as "[]".
        r.note("contact " + std::to_string(event) + " [" + username + "] [" + ext + "]");
    }
    void multiDevicesGroupEventDidReceive(int64_t event, const std::string& groupId,
                                          const std::vector<std::string>& ext) override {
        std::string names;
        for (const auto& name : ext) names += "(" + name + ")";
        // The count comes before the names: {"a", "b"} ends in "2:(a)(b)", an empty list in "0:",
        // and one empty name in "1:()".
        r.note("group " + std::to_string(event) + " [" + groupId + "] " + std::to_string(ext.size()) + ":" + names);
    }
    Recorder& r;
};

}  // namespace apitest
