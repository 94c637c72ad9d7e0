/*
 * Checks how words of reachability flags become a network status and how changes of them reach
 * observers. Most tests put a FakeFlagSource under QVReachability, handed over directly or through
 * the source factory, so that they choose the flags instead of depending on the machine's network.
 * For cellular links the radio technology, set apart from the object, takes part in the result.
 * Changes are posted on two paths: after startNotifier, on the main queue, and within a direct
 * call of timerFired.
 */
#include "api/Helper/QVReachability.h"
#include "platform/notificationcenter.h"
#include "platform/radiotechnology.h"
#include "tests/api/api_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace quorvel::platform;
using apitest::FakeFlagSource;

namespace {

// In the table below every row that expects a connection carries this bit; a WWAN word without it
// is NotReachable even with LTE.
constexpr uint32_t R = kReachabilityReachable;

// Sets the radio technology for one scope. On exit it puts back None, not the former value, so an
// inner scope would also end the setting of an outer one.
struct RadioScope {
    explicit RadioScope(RadioTechnology technology) { setRadioTechnologyForTesting(technology); }
    ~RadioScope() { setRadioTechnologyForTesting(RadioTechnology::None); }
};

}  // namespace

TEST(QVReachability, FlagTable) {
    auto reachability = QVReachability::initWithReachabilityRef(std::make_shared<FakeFlagSource>());
    struct Case {
        uint32_t flags;
        RadioTechnology radio;
        QVReachabilityStatus status;
    };
    // Without WWAN, TransientConnection or ConnectionRequired alone leaves Wi-Fi, but both
    // together give NotReachable, as ConnectionOnTraffic alone does. With WWAN and a radio
    // technology, that technology names the generation. With None the flags do: plain WWAN stays
    // WWAN, TransientConnection makes it 3G, and ConnectionRequired on top of that makes it 2G.
    const Case cases[] = {
        {0, RadioTechnology::None, QVReachabilityStatusNotReachable},
        {kReachabilityIsDirect, RadioTechnology::None, QVReachabilityStatusNotReachable},
        {R, RadioTechnology::None, QVReachabilityStatusWiFi},
        {R | kReachabilityIsDirect, RadioTechnology::None, QVReachabilityStatusWiFi},
        {R | kReachabilityIsLocalAddress, RadioTechnology::None, QVReachabilityStatusWiFi},
        {R | kReachabilityTransientConnection | kReachabilityConnectionRequired, RadioTechnology::None,
         QVReachabilityStatusNotReachable},
        {R | kReachabilityTransientConnection, RadioTechnology::None, QVReachabilityStatusWiFi},
        {R | kReachabilityConnectionRequired, RadioTechnology::None, QVReachabilityStatusWiFi},
        {R | kReachabilityConnectionOnTraffic, RadioTechnology::None, QVReachabilityStatusNotReachable},
        {R | kReachabilityIsWWAN, RadioTechnology::LTE, QVReachabilityStatus4G},
        {R | kReachabilityIsWWAN, RadioTechnology::EDGE, QVReachabilityStatus2G},
        {R | kReachabilityIsWWAN, RadioTechnology::GPRS, QVReachabilityStatus2G},
        {R | kReachabilityIsWWAN, RadioTechnology::Other, QVReachabilityStatus3G},
        {R | kReachabilityIsWWAN, RadioTechnology::None, QVReachabilityStatusWWAN},
        {R | kReachabilityIsWWAN | kReachabilityTransientConnection, RadioTechnology::None, QVReachabilityStatus3G},
        {R | kReachabilityIsWWAN | kReachabilityTransientConnection | kReachabilityConnectionRequired,
         RadioTechnology::None, QVReachabilityStatus2G},
        {kReachabilityIsWWAN, RadioTechnology::LTE, QVReachabilityStatusNotReachable},
    };
    for (const auto& c : cases) {
        RadioScope radio(c.radio);
        EXPECT_EQ(reachability->networkStatusForFlags(c.flags), c.status) << std::hex << c.flags;
    }
    // The local Wi-Fi key asks only for a direct link.
    reachability->setKey(QVLocalWiFiConnectionKey);
    // Each of these words carries R, so the IsDirect bit makes the difference: plain R, which was
    // Wi-Fi in the table, is NotReachable under this key.
    EXPECT_EQ(reachability->networkStatusForFlags(R | kReachabilityIsDirect), QVReachabilityStatusWiFi);
    EXPECT_EQ(reachability->networkStatusForFlags(R), QVReachabilityStatusNotReachable);
    EXPECT_EQ(reachability->networkStatusForFlags(R | kReachabilityIsWWAN), QVReachabilityStatusNotReachable);
}

// No notifier is started here, so each answer has to come from reading the source at the time of
// the call.
TEST(QVReachability, QueriesReadTheSource) {
    auto source = std::make_shared<FakeFlagSource>();
    auto reachability = QVReachability::initWithReachabilityRef(source);
    source->set(R | kReachabilityIsWWAN);
    EXPECT_TRUE(reachability->isReachable());
    EXPECT_TRUE(reachability->isReachableViaWWAN());
    EXPECT_FALSE(reachability->isReachableViaWiFi());
    {
        // The flags stay as they were and only the radio changes. The status moves from WWAN to
        // 4G, which turns isReachableViaWWAN from true to false on the same link.
        RadioScope lte(RadioTechnology::LTE);
        EXPECT_EQ(reachability->currentReachabilityStatus(), QVReachabilityStatus4G);
        EXPECT_FALSE(reachability->isReachableViaWWAN());  // only status 1 counts
    }
    source->set(R | kReachabilityConnectionRequired | kReachabilityConnectionOnDemand | kReachabilityInterventionRequired);
    EXPECT_TRUE(reachability->isConnectionRequired());
    EXPECT_TRUE(reachability->connectionRequired());
    EXPECT_TRUE(reachability->isConnectionOnDemand());
    EXPECT_TRUE(reachability->isInterventionRequired());
    source->set(R | kReachabilityConnectionOnTraffic);
    EXPECT_FALSE(reachability->isConnectionOnDemand());
    // The word set last was not 0, so the 0 below can only come from the failed read.
    source->setReadable(false);  // flags that cannot be read give 0 and NO
    EXPECT_EQ(reachability->reachabilityFlags(), 0u);
    EXPECT_FALSE(reachability->isReachable());
    EXPECT_EQ(reachability->currentReachabilityStatus(), QVReachabilityStatusNotReachable);

    // Without a source startNotifier still returns true, so that result does not prove that
    // changes will be posted.
    auto without = QVReachability::initWithReachabilityRef(nullptr);
    EXPECT_TRUE(without->startNotifier());
    EXPECT_FALSE(without->isReachable());
    EXPECT_EQ(without->reachabilityFlags(), 0u);
}

TEST(QVReachability, KeysAndEquality) {
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, "192.168.1.20", &address), 1);  // bytes 192, 168, 1, 20 in memory
    // The address goes in as s_addr holds it, in network byte order; taking the number apart from
    // its high byte on a little-endian machine would give 20.1.168.192.
    EXPECT_EQ(QVReachability::makeAddressKey(address.s_addr), "192.168.1.20");

    auto first = QVReachability::reachabilityWithHostName("chat.example.org");
    auto second = QVReachability::reachabilityWithHostName("chat.example.org");
    auto other = QVReachability::reachabilityWithHostName("other.example.org");
    ASSERT_TRUE(first && second && other);
    EXPECT_TRUE(first->isEqual(*second));
    EXPECT_FALSE(first->isEqual(*other));
    auto internet = QVReachability::reachabilityForInternetConnection();
    ASSERT_NE(internet, nullptr);
    EXPECT_EQ(internet->key(), "QVInternetConnection");
    // Only the key changes; the object was still made for another host. That it now equals the
    // internet one shows that equality goes by the key.
    other->setKey("QVInternetConnection");
    EXPECT_TRUE(internet->isEqual(*other));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    auto byAddress = QVReachability::reachabilityWithAddress(reinterpret_cast<sockaddr*>(&any));
    ASSERT_NE(byAddress, nullptr);
    EXPECT_EQ(byAddress->key(), "");
}

TEST(QVReachability, InjectedSourceNotifiesOnTheMainQueue) {
    auto source = std::make_shared<FakeFlagSource>();
    // The factory is asked while the object is made, so it must be set before that and can be
    // cleared right after. Left in place, it would hand this source to later tests.
    setReachabilityFlagSourceFactory([source] { return source; });
    auto reachability = QVReachability::reachabilityForInternetConnection();
    setReachabilityFlagSourceFactory(nullptr);
    ASSERT_NE(reachability, nullptr);

    std::mutex mutex;
    std::vector<QVReachabilityStatus> statuses;
    std::vector<bool> onMain;
    apitest::Counter notes;
    auto token = NotificationCenter::defaultCenter().addObserver(
        QVNetworkReachabilityChangedNotification, reachability.get(), [&](const Notification& n) {
            auto* sender = static_cast<const QVReachability*>(n.sender);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The status is read during the callback, not taken from the notification. That is
                // why the test waits for each note before it sets the next flags: with both words
                // set at once, the first callback could already read WWAN.
                statuses.push_back(const_cast<QVReachability*>(sender)->currentReachabilityStatus());
                onMain.push_back(DispatchQueue::main()->isCurrent());
            }
            // Counted after both vectors are filled, so a wait that returns means the entry is
            // there.
            notes.add();
        });
    ASSERT_TRUE(reachability->startNotifier());
    EXPECT_EQ(reachability->currentReachabilityStatus(), QVReachabilityStatusNotReachable);
    source->set(R);                        // Wi-Fi
    ASSERT_TRUE(notes.waitFor(1));
    source->set(R | kReachabilityIsWWAN);  // mobile broadband
    ASSERT_TRUE(notes.waitFor(2));
    reachability->stopNotifier();
    source->set(0);  // no longer watched
    // Lets a post that is already queued run, so that an unwanted third entry would show in the
    // comparison below.
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    NotificationCenter::defaultCenter().removeObserver(token);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(statuses, (std::vector<QVReachabilityStatus>{QVReachabilityStatusWiFi, QVReachabilityStatusWWAN}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

// Calls timerFired by hand, without a notifier. Of three calls only the second posts: the first
// finds the starting value 0, the second finds R instead of 0, the third finds R again. The count
// is read without a wait because the post happens inside the call.
TEST(QVReachability, TimerFiredPostsOnlyChanges) {
    auto source = std::make_shared<FakeFlagSource>();
    auto reachability = QVReachability::initWithReachabilityRef(source);
    int posts = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(QVNetworkReachabilityChangedNotification,
                                                                 reachability.get(), [&](const Notification&) { ++posts; });
    reachability->timerFired();  // 0 as before
    source->set(R);
    reachability->timerFired();
    reachability->timerFired();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(posts, 1);
}
