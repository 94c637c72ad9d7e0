// The group REST client sends the bearer token only where a secret may go.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/group/group_test_env.h"
#include "tests/support/test_env.h"

namespace quorvel::test {
namespace {

TEST(GroupRestSecrets, NoRequestGoesToAPlainHttpHostThatIsNeitherPrivateNorLoopback) {
    GroupEnv env;
    auto group = env.newGroup({"bob"});
    env.service().clearRequests();
    // A plain http host on the open network (TEST-NET-1): the token must not travel there.
    env.setRestHosts({DocHost{"", "192.0.2.1", "80", "http"}});
    QVError detailsError;
    env.groups->fetchMucSpecification(group->mucPrivate(), detailsError);
    EXPECT_EQ(detailsError.mErrorCode, QVError::SERVER_GET_DNSLIST_FAILED);
    TempDir dir;
    const std::string local = dir.path() + "/notes.txt";
    std::ofstream(local) << "notes";
    QVError upload;
    std::shared_ptr<QVMucSharedFile> file;
    env.groups->mucUploadSharedFile(group->mucPrivate(), local, nullptr, nullptr, file, upload);
    EXPECT_EQ(upload.mErrorCode, QVError::SERVER_GET_DNSLIST_FAILED);
    EXPECT_FALSE(file);

    // Loopback stays allowed over plain http.
    env.setRestHosts({env.localHost()});
    QVError again;
    env.groups->fetchMucSpecification(group->mucPrivate(), again);
    EXPECT_EQ(again.mErrorCode, 0);
    EXPECT_EQ(env.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::test
