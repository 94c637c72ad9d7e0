/*
 * Covers the per-installation identifier and the system texts. The identifier is created on first
 * request in a working folder, stored there in an owner-only file, and read back by later calls
 * unless the file's content is invalid.
 */
#include "platform/deviceinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>

using quorvel::platform::DeviceInfo;

namespace {
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}
}  // namespace

TEST(DeviceInfo, VendorIdentifierIsMadeOnceAndKeptPrivately) {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qvdeviceXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Not created here: the first call has to make the folder itself, with mode 0700.
    const std::string work = std::string(pattern) + "/work";
    const std::string id = DeviceInfo::vendorIdentifier(work);
    // The fixed 4 and the 8, 9, a or b mark a random (version 4) UUID.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    EXPECT_EQ(DeviceInfo::vendorIdentifier(work), id);
    const std::string file = work + "/" + DeviceInfo::kVendorIdFileName;
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(work.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A damaged file is replaced by a new identifier.
    { std::ofstream(file) << "not-a-uuid"; }
    const std::string replaced = DeviceInfo::vendorIdentifier(work);
    EXPECT_NE(replaced, id);
    EXPECT_EQ(firstLine(file), replaced);
    EXPECT_NE(DeviceInfo::randomUuid(), DeviceInfo::randomUuid());
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

TEST(DeviceInfo, SystemTextsMatchTheKernel) {
    EXPECT_EQ(DeviceInfo::systemVersion(), firstLine("/proc/sys/kernel/osrelease"));
    EXPECT_EQ(DeviceInfo::deviceName(), firstLine("/proc/sys/kernel/hostname"));
    // The model differs between machines, so only its presence is checked.
    EXPECT_FALSE(DeviceInfo::model().empty());
}
