// The certificates' renewal while the program runs: once a day the CA and
// the certificate being served are checked. In the CA's last 30 days a
// warning says that it ends; at its end a new CA and a server certificate
// by it replace them (the CA download and the dashboard offer the new CA).
// When the served certificate has expired or expires within 30 days a new
// one by the same CA goes to every HTTPS listener for its next
// connections. A renewal that fails is tried again an hour later, and so
// on, until one succeeds.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert/certificates.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "records/cert_meta.hpp"

namespace velto::main {

inline constexpr std::chrono::seconds renewal_check_interval = std::chrono::hours(24);
inline constexpr std::chrono::seconds renewal_retry_interval = std::chrono::hours(1);

struct RenewalPlan {
  std::filesystem::path dir;       // the certificate folder
  records::CertMeta meta;          // what a new certificate is made for
  std::string served_cert_pem;     // what the listeners present now
  std::chrono::milliseconds interval = renewal_check_interval;
  std::chrono::milliseconds retry_interval = renewal_retry_interval;  // after a failed renewal
  std::shared_ptr<cert::CurrentCa> ca{};  // none: the CA is not checked
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// The handle of the daily check; releasing it leaves the check running,
// stop() ends it (a check under way still finishes).
class CertificateRenewal {
 public:
  struct State;
  CertificateRenewal() = default;
  void stop();

 private:
  friend CertificateRenewal start_certificate_renewal(http::Runtime&, RenewalPlan, std::vector<http::ServerTask>);
  explicit CertificateRenewal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The runtime must outlive the check. Each failed renewal is logged as a
// warning: the certificate served still holds for up to 30 days.
CertificateRenewal start_certificate_renewal(http::Runtime& runtime, RenewalPlan plan,
                                             std::vector<http::ServerTask> https_tasks);

}  // namespace velto::main
