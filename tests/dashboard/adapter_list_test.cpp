// The adapter list of the dashboard script: member order, number and
// string forms, and that no adapter name can end the script element.
#include "dashboard/adapter_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velto::dashboard {
namespace {

// An empty list must still give "[]". After that, one list of three adapters is compared as a
// whole text, so a change in member order, spacing or escaping fails here.
TEST(AdapterList, TextFormOfEveryMember) {
  EXPECT_EQ(adapter_list_script({}), "[]");

  network::AdapterCandidate eth;
  eth.id = "eth0";
  eth.network_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  eth.name = "eth0";
  // 2^64 - 1 is beyond what a double holds exactly, so the expected digits 18446744073709551615
  // fail if the count ever passes through a floating-point number.
  eth.traffic_bytes = std::numeric_limits<std::uint64_t>::max();
  eth.ip = {192, 168, 1, 20};
  eth.netmask = {255, 255, 255, 0};
  eth.kind = network::AdapterKind::physical;
  network::AdapterCandidate vpn{"tun0", "tun0", "社内 \"vpn\"\\\t\x01</script>", 0, {10, 8, 0, 1},
                                {255, 255, 255, 255}, true, network::AdapterKind::vpn};
  network::AdapterCandidate inner{"veth1", "veth1", "veth1", 7, {172, 16, 0, 2}, {0, 0, 0, 0}, false,
                                  network::AdapterKind::internal};

  const std::vector<network::AdapterCandidate> list = {eth, vpn, inner};
  EXPECT_EQ(adapter_list_script(list),
            R"([{"id":"eth0","ip":"192.168.1.20","kind":"physical","name":"eth0","netmask":"255.255.255.0",)"
            R"("network_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","traffic_bytes":18446744073709551615,)"
            R"("wifi_sharing":false},)"
            R"({"id":"tun0","ip":"10.8.0.1","kind":"vpn","name":"社内 \"vpn\"\\\t\u0001\u003c/script>",)"
            R"("netmask":"255.255.255.255","network_id":"tun0","traffic_bytes":0,"wifi_sharing":true},)"
            R"({"id":"veth1","ip":"172.16.0.2","kind":"internal","name":"veth1","netmask":"0.0.0.0",)"
            R"("network_id":"veth1","traffic_bytes":7,"wifi_sharing":false}])");

  // The values themselves are kept as they are; only the text is made safe.
  const auto values = adapter_candidates_json(list);
  // The entries are indexed next, so a wrong size has to stop the test here.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].find("name")->as_string(), vpn.name);
  EXPECT_EQ(values[0].find("traffic_bytes")->as_unsigned(), eth.traffic_bytes);
}

TEST(AdapterList, ScriptSafeJsonOnlyTouchesTheOpeningBracket) {
  EXPECT_EQ(script_safe_json(R"({"a":"<!--</script>>"})"), R"({"a":"\u003c!--\u003c/script>>"})");
  EXPECT_EQ(script_safe_json("{}"), "{}");
}

}  // namespace
}  // namespace velto::dashboard
