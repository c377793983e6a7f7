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

// The clock at the CA's end while running: a new CA and a server
// certificate by it take their places, the next connection is served the
// new certificate, and the CA offered to phones is the new one.
TEST(CertificateRenewal, AtTheCaEndANewCaAndItsCertificateAreServedToTheNextConnection) {
  http::test::enter_private_network();
  velto::testing::TempFolder home;
  network::LocalNetwork pc;
  auto bundle = cert::prepare_certificates(pc, 46393);
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  const fs::path& dir = bundle->dir;

  velto::test::LogCapture log;
  http::Runtime runtime(2);
  auto bound = http::bind_dual_stack(runtime.io(), "HTTPS", 0);
  ASSERT_TRUE(bound);
  auto router = std::make_shared<const http::Router>();
  std::vector<http::ServerTask> tasks;
  for (auto& listener : bound->listeners)
    tasks.push_back(http::serve_https(runtime, std::move(listener), bundle->server_cert_pem, bundle->server_key_pem,
                                      router));
  ASSERT_TRUE(http::test::eventually(
      [&] { return velto::test::TlsProbe(bound->port, {}).peer_certificate() == bundle->server_cert_pem; }));

  auto ca = std::make_shared<cert::CurrentCa>(cert::CaStanding{bundle->ca_pem, bundle->ca_not_after, std::nullopt});
  RenewalPlan plan{dir, cert::server_cert_meta(pc, 46393), bundle->server_cert_pem, 50ms};
  plan.ca = ca;
  const std::time_t end = bundle->ca_not_after;
  plan.now = [end] { return end; };
  CertificateRenewal renewal = start_certificate_renewal(runtime, plan, tasks);
  ASSERT_TRUE(http::test::eventually([&] { return ca->get()->replaced_at.has_value(); }));
  const auto now_offered = ca->get();
  EXPECT_EQ(now_offered->replaced_at, end);
  EXPECT_NE(now_offered->pem, bundle->ca_pem);
  EXPECT_EQ(now_offered->pem, read_file(dir / cert::ca_cert_file));
  const std::string renewed = read_file(dir / cert::server_cert_file);
  EXPECT_NE(renewed, bundle->server_cert_pem);
  EXPECT_TRUE(http::test::eventually(
      [&] { return velto::test::TlsProbe(bound->port, {}).peer_certificate() == renewed; }));
  EXPECT_EQ(log.with_message("local CA reached its end; a new one replaces it, to be installed on every phone").size(),
            1u);
  renewal.stop();
  for (auto& task : tasks) task.abort();
}

// A renewal that fails (here the CA's key is gone) is tried again after the
// retry interval, not a day later, with a warning each time, and the
// listeners keep what they serve until one succeeds.
TEST(CertificateRenewal, AFailedRenewalIsTriedAgainSoonWithAWarningEachTime) {
  http::test::enter_private_network();
  velto::testing::TempFolder home;
  network::LocalNetwork pc;
  auto bundle = cert::prepare_certificates(pc, 46393);
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  const fs::path& dir = bundle->dir;
  const std::string ca = read_file(dir / cert::ca_cert_file), ca_key = read_file(dir / cert::ca_key_file);
  constexpr std::time_t day = 24 * 60 * 60;
  auto aged = cert::make_server_certificate(cert::san_entries(cert::certificate_san_list(pc)), ca, ca_key,
                                            std::time(nullptr) - 815 * day);
  ASSERT_TRUE(aged);
  fs::remove(dir / cert::ca_key_file);

  velto::test::LogCapture log;
  http::Runtime runtime(2);
  auto bound = http::bind_dual_stack(runtime.io(), "HTTPS", 0);
  ASSERT_TRUE(bound);
  auto router = std::make_shared<const http::Router>();
  std::vector<http::ServerTask> tasks;
  for (auto& listener : bound->listeners)
    tasks.push_back(http::serve_https(runtime, std::move(listener), aged->certificate, aged->private_key, router));

  // The daily check comes every second here: three tries before the second
  // regular one are retries.
  const auto started = std::chrono::steady_clock::now();
  RenewalPlan plan{dir, cert::server_cert_meta(pc, 46393), aged->certificate, 1s};
  plan.retry_interval = 50ms;
  CertificateRenewal renewal = start_certificate_renewal(runtime, plan, tasks);
  ASSERT_TRUE(http::test::eventually([&] { return log.with_message("server certificate renewal failed").size() >= 3; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
  for (const auto& event : log.with_message("server certificate renewal failed")) {
    EXPECT_EQ(event.level, log::Level::warn);
    EXPECT_EQ(velto::test::LogCapture::field(event, "error"), "server certificate generation failed");
    EXPECT_TRUE(velto::test::LogCapture::field(event, "cause"));
  }
  EXPECT_EQ(velto::test::TlsProbe(bound->port, {}).peer_certificate(), aged->certificate);

  // The key is back: the next try renews, and the tries stop.
  velto::testing::write_file(dir / cert::ca_key_file, ca_key);
  ASSERT_TRUE(http::test::eventually([&] { return !log.with_message("server certificate renewed").empty(); }));
  const std::string renewed = read_file(dir / cert::server_cert_file);
  EXPECT_TRUE(http::test::eventually(
      [&] { return velto::test::TlsProbe(bound->port, {}).peer_certificate() == renewed; }));
  const std::size_t failures = log.with_message("server certificate renewal failed").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.with_message("server certificate renewal failed").size(), failures);
  EXPECT_EQ(log.with_message("server certificate renewed").size(), 1u);
  renewal.stop();
  for (auto& task : tasks) task.abort();
}

}  // namespace
}  // namespace velto::main
