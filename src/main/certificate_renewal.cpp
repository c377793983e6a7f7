/*
 * Keeps the CA and the served certificate current through a loop of timer and check. The timer and
 * the stop flag are used on a strand, while the file and certificate work runs on the blocking
 * pool. A check posts back to the strand to arm the next wait, so two checks never overlap and the
 * plan needs no lock.
 */
#include "main/certificate_renewal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <ctime>

#include "cert/certificates.hpp"
#include "log/log.hpp"

namespace velto::main {

namespace asio = boost::asio;

// Held by shared pointers in the pending wait or the posted work, so it outlives a released
// handle. Once stopped, nothing new is queued and the last holder frees it.
struct CertificateRenewal::State : std::enable_shared_from_this<CertificateRenewal::State> {
  State(http::Runtime& runtime, RenewalPlan plan, std::vector<http::ServerTask> tasks)
      : runtime(runtime), strand(asio::make_strand(runtime.io())), timer(strand), plan(std::move(plan)),
        tasks(std::move(tasks)) {}

  http::Runtime& runtime;
  asio::strand<asio::io_context::executor_type> strand;
  // By the wall clock, which the reactor looks at again every few minutes:
  // a PC that slept through the day checks soon after it wakes.
  asio::system_timer timer;
  RenewalPlan plan;  // served_cert_pem changes on the blocking pool, one check at a time
  std::vector<http::ServerTask> tasks;
  bool stopped = false;  // on the strand

  void schedule(std::chrono::milliseconds after) {
    // A check that was under way during stop() comes back here, and the loop ends.
    if (stopped) return;
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // The flag is tested as well as the error: a timer that ran out just before cancel() still
      // delivers its handler without an error.
      if (!ec && !self->stopped) asio::post(self->runtime.blocking(), [self] { self->check(); });
    });
  }

  // A new CA makes a new server certificate with it, so that is not due then.
  bool check_ca(std::time_t now) {
    if (!plan.ca) return true;
    auto renewed = cert::renew_local_ca(plan.dir, plan.meta, *plan.ca->get(), now);
    if (!renewed) {
      log::warn(log::app, "local CA renewal failed",
                {log::error_field(renewed.error()), log::cause_field(renewed.error())});
      // The server certificate is not looked at either in this round; both wait for the retry.
      return false;
    }
    if (*renewed) {
      plan.ca->replace((*renewed)->ca);
      // The new certificate is recorded as the served one, so the server check that follows judges
      // it and not the one it replaced.
      plan.served_cert_pem = (*renewed)->server.cert_pem;
      for (auto& task : tasks) task.replace_certificate((*renewed)->server.cert_pem, (*renewed)->server.key_pem);
    }
    return true;
  }

  void check() {
    const std::time_t now = plan.now();
    if (!check_ca(now)) {
      asio::post(strand, [self = shared_from_this()] { self->schedule(self->plan.retry_interval); });
      return;
    }
    auto renewed = cert::renew_server_certificate(plan.dir, plan.meta, plan.served_cert_pem, now);
    if (!renewed) {
      log::warn(log::app, "server certificate renewal failed",
                {log::error_field(renewed.error()), log::cause_field(renewed.error())});
    } else if (*renewed) {
      plan.served_cert_pem = (*renewed)->cert_pem;
      for (auto& task : tasks) task.replace_certificate((*renewed)->cert_pem, (*renewed)->key_pem);
    }
    // With the default plan a failure waits one hour, and a success or a certificate not yet due
    // waits 24.
    const auto next = renewed ? plan.interval : plan.retry_interval;
    asio::post(strand, [self = shared_from_this(), next] { self->schedule(next); });
  }
};

void CertificateRenewal::stop() {
  // A default-made handle has no state, and stopping it does nothing.
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    state->timer.cancel();
  });
}

CertificateRenewal start_certificate_renewal(http::Runtime& runtime, RenewalPlan plan,
                                             std::vector<http::ServerTask> https_tasks) {
  auto state = std::make_shared<CertificateRenewal::State>(runtime, std::move(plan), std::move(https_tasks));
  // The first check comes one full interval after the start, not at once.
  asio::post(state->strand, [state] { state->schedule(state->plan.interval); });
  return CertificateRenewal(state);
}

}  // namespace velto::main
