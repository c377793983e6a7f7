// The daily check while running: a certificate that comes due is renewed by
// the same CA and served to the next connection without a restart.
#include "main/certificate_renewal.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "cert/certificates.hpp"
#include "cert/x509.hpp"
#include "http/listener.hpp"
#include "http/support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_probe.hpp"

namespace velto::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velto::testing::read_file;

TEST(CertificateRenewal, ACertificateThatComesDueIsServedRenewedToTheNextConnection) {
  http::test::enter_private_network();
  velto::testing::TempFolder home;  // XDG_DATA_HOME in it
  network::LocalNetwork pc;
  auto bundle = cert::prepare_certificates(pc, 46393);
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  const fs::path& dir = bundle->dir;
  const std::string ca = read_file(dir / cert::ca_cert_file), ca_key = read_file(dir / cert::ca_key_file);

  // What the listeners serve has ten days left.
  constexpr std::time_t day = 24 * 60 * 60;
  auto aged = cert::make_server_certificate(cert::san_entries(cert::certificate_san_list(pc)), ca, ca_key,
                                            std::time(nullptr) - 815 * day);
  ASSERT_TRUE(aged);

  velto::test::LogCapture log;
  http::Runtime runtime(2);
  auto bound = http::bind_dual_stack(runtime.io(), "HTTPS", 0);
  ASSERT_TRUE(bound);
  auto router = std::make_shared<const http::Router>();
  std::vector<http::ServerTask> tasks;
  for (auto& listener : bound->listeners)
    tasks.push_back(http::serve_https(runtime, std::move(listener), aged->certificate, aged->private_key, router));
  ASSERT_TRUE(http::test::eventually(
      [&] { return velto::test::TlsProbe(bound->port, {}).peer_certificate() == aged->certificate; }));

  CertificateRenewal renewal = start_certificate_renewal(
      runtime, {dir, cert::server_cert_meta(pc, 46393), aged->certificate, 50ms}, tasks);
  ASSERT_TRUE(http::test::eventually([&] { return !log.with_message("server certificate renewed").empty(); }));
  const std::string renewed = read_file(dir / cert::server_cert_file);
  EXPECT_NE(renewed, aged->certificate);
  EXPECT_TRUE(http::test::eventually(
      [&] { return velto::test::TlsProbe(bound->port, {}).peer_certificate() == renewed; }));
  EXPECT_EQ(read_file(dir / cert::ca_cert_file), ca);
  EXPECT_EQ(read_file(dir / cert::ca_key_file), ca_key);

  // The new one is not due: later checks leave it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.with_message("server certificate renewed").size(), 1u);
  EXPECT_EQ(read_file(dir / cert::server_cert_file), renewed);
  renewal.stop();
  for (auto& task : tasks) task.abort();
}

}  // namespace
}  // namespace velto::main
