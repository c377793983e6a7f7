/*
 * Checks how interface rows are read from a folder laid out like /sys/class/net, and how netlink
 * address flags become a duplicate-address-detection state. The fixture tests write small text
 * files under a root of their own and pass that root to read_interface_row, so the machine's real
 * interfaces play no part. The flag test needs no files and calls the mapping directly.
 */
#include "platform/adapters.hpp"

#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <fstream>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// A /sys/class/net stand-in in a temporary folder.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("velto-sysfs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left this folder behind, and its old entries could
    // satisfy a lookup that should fail.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Extras become folders beside the type file, where their mere presence is the signal. With
  // counters off, the statistics folder exists but stays empty.
  void interface(const std::string& name, const std::string& type,
                 std::vector<std::string> extras = {}, bool counters = true) {
    fs::path dir = root_ / name;
    fs::create_directories(dir / "statistics");
    std::ofstream(dir / "type") << type << "\n";
    if (counters) {
      std::ofstream(dir / "statistics" / "rx_bytes") << "1000\n";
      std::ofstream(dir / "statistics" / "tx_bytes") << "234\n";
    }
    for (const auto& extra : extras) fs::create_directories(dir / extra);
  }

  fs::path root_;
};

TEST_F(FakeSysfs, InterfaceTypeFromTypeAndDeviceLinks) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> extras;
    InterfaceType want;
  };
  // The number alone does not decide: eth0 and veth0 both have type 1, and the device folder makes
  // the first ethernet. For wlp2s0 phy80211 is enough, while mon0 is wireless by its 803 with no
  // folder at all.
  const Case cases[] = {
      {"eth0", "1", {"device"}, InterfaceType::ethernet},
      {"wlan0", "1", {"device", "wireless"}, InterfaceType::wireless},
      {"wlp2s0", "1", {"phy80211"}, InterfaceType::wireless},
      {"veth0", "1", {}, InterfaceType::other},
      {"mon0", "803", {}, InterfaceType::wireless},
      {"ppp0", "512", {}, InterfaceType::ppp},
      {"wg0", "65534", {}, InterfaceType::tunnel},
      {"gre1", "778", {}, InterfaceType::tunnel},
      {"sit1", "776", {}, InterfaceType::tunnel},
      {"lo", "772", {}, InterfaceType::other},
  };
  for (const auto& c : cases) {
    interface(c.name, c.type, c.extras);
    auto row = read_interface_row(root_, c.name);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->type, c.want) << c.name;
    EXPECT_EQ(row->rx_bytes, 1000u);
    EXPECT_EQ(row->tx_bytes, 234u);
  }
}

TEST_F(FakeSysfs, UnreadableEntriesGiveNoRow) {
  interface("nocount", "1", {}, false);
  interface("garbled", "ether");
  EXPECT_FALSE(read_interface_row(root_, "nocount"));
  EXPECT_FALSE(read_interface_row(root_, "garbled"));
  EXPECT_FALSE(read_interface_row(root_, "gone"));
  interface("real", "1");
  EXPECT_FALSE(read_interface_row(root_ / "real", ".."));
  // This path resolves to a readable interface, so the refusal has to come from the name itself
  // and not from a failed read.
  EXPECT_FALSE(read_interface_row(root_, "real/../real"));
  EXPECT_FALSE(read_interface_row(root_, ""));
}

TEST(DadState, FromNetlinkAddressFlags) {
  EXPECT_EQ(dad_state_from_flags(0), DadState::preferred);
  EXPECT_EQ(dad_state_from_flags(IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE), DadState::preferred);
  EXPECT_EQ(dad_state_from_flags(IFA_F_TENTATIVE), DadState::tentative);
  // With both flags set, the failed check outranks the pending one.
  EXPECT_EQ(dad_state_from_flags(IFA_F_DADFAILED | IFA_F_TENTATIVE), DadState::duplicate);
  EXPECT_EQ(dad_state_from_flags(IFA_F_DEPRECATED | IFA_F_PERMANENT), DadState::deprecated);
}

}  // namespace
}  // namespace velto::platform
