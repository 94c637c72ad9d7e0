// Two signalling agents meet in a conference on the local server's media endpoint.
//
// Each agent has the small WebSocket host, which answers the client's requests for an offer with
// a canned SDP. Alice and Bob take tickets, join and publish, subscribe to each other's stream,
// and leave; the program prints every event each host received, in order.
//
//   conference            (runs its own local server on free ports)

#include <cstdio>
#include <iostream>
#include <string>

#include "media/signal/XClientBridger.h"
#include "tests/support/signalhost/signalhost.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"

using quorvel::xsig::host::HostOptions;
using quorvel::xsig::host::HostRecord;
using quorvel::xsig::host::jsonString;
using quorvel::xsig::host::SignalHost;

namespace {

constexpr int64_t kWaitMs = 20000;

// The literal puts no quotes around the ticket, so jsonString has to supply them along with any
// escaping. The connId "c1" set here is the one that later requests and waits must name; both
// agents can use it because each has its own host.
std::string tryTicket(const std::string& ticket) {
    return R"({"op":"tryTicket","connId":"c1","pubtype":0,"ticket":)" + jsonString(ticket) + "}";
}

// Searches a local copy of the events from the back, so the newest record with this id wins when
// there are several. Without a match the result is an empty string.
std::string lastField(const SignalHost& host, int32_t event, const std::string& key) {
    auto events = host.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->id == event) return quorvel::xsig::host::field(it->text, key);
    }
    return std::string();
}

// Hands ok back unchanged, so a wait can be chained with && and still name itself on stderr when
// it fails.
bool step(bool ok, const char* what) {
    if (!ok) std::cerr << "conference: " << what << " did not happen\n";
    return ok;
}

void print(const char* who, const SignalHost& host) {
    std::cout << "--- events of " << who << " ---\n";
    for (const HostRecord& e : host.events()) std::cout << who << " " << e.text << " -> " << e.status << "\n";
}

}  // namespace

int main() {
    quorvel::xsig::XClientBridger::setLoggerDelegate(nullptr);
    quorvel::localserver::LocalServerOptions options;
    // An empty sink drops the server's log text, which keeps it out of the event listing.
    options.logSink = [](const std::string&) {};
    quorvel::localserver::LocalServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::cerr << "conference: the local server did not start: " << error << "\n";
        return 1;
    }
    std::cout << "media endpoint " << server.conf().urlOf("demo") << "\n";

    HostOptions aliceOptions;
    aliceOptions.name = "alice";
    HostOptions bobOptions;
    bobOptions.name = "bob";
    // Declared after the server, so both hosts are destroyed before it on return.
    SignalHost alice(aliceOptions);
    SignalHost bob(bobOptions);

    // Every step is guarded by ok: after the first failure no more requests or waits run, and
    // control falls through to the printing at the end.
    bool ok = alice.request(tryTicket(server.conf().issueTicket("demo", "alice"))) == 0;
    ok = ok && step(alice.waitForEvent(1053, "c1", 1, kWaitMs), "alice's publish");
    ok = ok && bob.request(tryTicket(server.conf().issueTicket("demo", "bob"))) == 0;
    ok = ok && step(bob.waitForEvent(1053, "c1", 1, kWaitMs), "bob's publish");
    ok = ok && step(alice.waitForEvent(1030, "c1", 1, kWaitMs), "bob's stream at alice");
    if (ok) {
        // The argStr of event 1030 is the stream id that the subscribe request needs.
        const std::string bobStream = lastField(alice, 1030, "argStr");
        const std::string aliceStream = lastField(bob, 1030, "argStr");
        ok = alice.request(R"({"op":"subscribe","connId":"c1","subsrId":"alice-sees-bob","streamId":)" +
                           jsonString(bobStream) + "}") == 0;
        ok = ok && bob.request(R"({"op":"subscribe","connId":"c1","subsrId":"bob-sees-alice","streamId":)" +
                               jsonString(aliceStream) + "}") == 0;
        // Event 1053 also marked the publish, waited for with 1 above, so the subscription waits
        // for 2.
        ok = ok && step(alice.waitForEvent(1053, "c1", 2, kWaitMs), "alice's subscription");
        ok = ok && step(bob.waitForEvent(1053, "c1", 2, kWaitMs), "bob's subscription");
    }
    if (ok) {
        // Alice leaves while bob is still in the conference, since he has to be there to receive
        // event 1022. He exits only after that.
        ok = alice.request(R"({"op":"exitTicket","connId":"c1"})") == 0;
        ok = ok && step(alice.waitForEvent(1008, "c1", 1, kWaitMs), "alice's exit");
        ok = ok && step(bob.waitForEvent(1022, "c1", 1, kWaitMs), "alice leaving at bob");
        ok = ok && bob.request(R"({"op":"exitTicket","connId":"c1"})") == 0;
        ok = ok && step(bob.waitForEvent(1008, "c1", 1, kWaitMs), "bob's exit");
    }
    // Printed after a failure too, to show how far each agent got.
    print("alice", alice);
    print("bob", bob);
    std::cout << (ok ? "conference done" : "conference FAILED") << "\n";
    return ok ? 0 : 1;
}
