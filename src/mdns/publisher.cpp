/*
 * Announces the HTTPS service on the local network over mDNS and tracks what becomes of the
 * announcement. register_mdns_service gathers the addresses, starts the daemon connection,
 * registers the service and returns an MdnsPublisher that owns the connection. Later reports from
 * the daemon update a shared Advertisement, whose mutex lets other threads read the names and wait
 * on the phase. Destroying a publisher, or assigning over it, withdraws its service.
 */
#include "mdns/publisher.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "network/adapter_selection.hpp"

namespace velto::mdns {
namespace {

// Does nothing without a daemon, as after a move or an earlier withdrawal, so it may run twice on
// the same publisher. A failed unregister is only logged, and the connection is dropped all the
// same.
void withdraw(MdnsPublisher& publisher) {
  if (!publisher.daemon) return;
  // avahi sends the goodbye packets on its own; nothing waits for them.
  if (auto done = publisher.daemon->unregister_service(publisher.fullname); !done)
    log::debug(log::mdns, "mDNS unregister failed",
               {{"service", publisher.fullname}, {"error", done.error().message()}});
  publisher.daemon.reset();
}

}  // namespace

Advertisement::Phase Advertisement::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

// Settled means any phase but probing, so withdrawn and lost end the wait too. When the limit
// passes first, the answer is still probing.
Advertisement::Phase Advertisement::wait_settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return phase_ != Phase::probing; });
  return phase_;
}

std::string Advertisement::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

// Wakes no one, since waiters watch only the phase. A report's new names are therefore stored
// before set() is called, and a woken waiter reads the new ones.
void Advertisement::rename(std::string service) {
  std::lock_guard lock(mutex_);
  service_ = std::move(service);
}

std::string Advertisement::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void Advertisement::move_host(std::string host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

// The first at_once renames go without a wait, then the wait doubles. With at_once 3 and
// first_wait 1 s, rename 3 waits 0, rename 4 waits 1 s, rename 5 waits 2 s and rename 6 waits 4 s,
// up to longest_wait.
std::chrono::milliseconds rename_wait(const RenamePace& pace, int rename) {
  if (rename <= pace.at_once) return std::chrono::milliseconds(0);
  // The limit keeps the shift in range however often the name is taken.
  int doublings = std::min(rename - pace.at_once - 1, 20);
  std::chrono::milliseconds grown = pace.first_wait * (1LL << doublings);
  // A longest_wait below first_wait counts as first_wait.
  return std::min(grown, std::max(pace.longest_wait, pace.first_wait));
}

void Advertisement::set(Phase phase) {  // lost is final
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::lost) return;
    phase_ = phase;
  }
  // Called after the lock is released, so a woken waiter does not run straight into it.
  changed_.notify_all();
}

MdnsPublisher::MdnsPublisher(std::string fullname, std::unique_ptr<platform::MdnsResponder> daemon,
                             std::shared_ptr<Advertisement> advertisement)
    : fullname(std::move(fullname)), daemon(std::move(daemon)), advertisement(std::move(advertisement)) {}

MdnsPublisher& MdnsPublisher::operator=(MdnsPublisher&& other) noexcept {
  // Assigning a publisher to itself would otherwise withdraw its own service.
  if (this != &other) {
    // Before the fields are replaced: unregistering needs the old name and the old daemon.
    withdraw(*this);
    fullname = std::move(other.fullname);
    daemon = std::move(other.daemon);
    advertisement = std::move(other.advertisement);
  }
  return *this;
}

MdnsPublisher::~MdnsPublisher() { withdraw(*this); }

// Takes the publisher over by value; its destructor then finds the daemon gone and does nothing.
void drop_mdns_publisher(MdnsPublisher publisher) { withdraw(publisher); }

// Gives the name with one closing dot: "studio", "studio.local" and "studio.local." all become
// "studio.local.", and no name at all becomes "velto.local.".
std::string mdns_service_host(const std::optional<std::string>& mdns_hostname) {
  std::string host = mdns_hostname.value_or("velto.local");
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() >= 6 && host.ends_with(".local")) return host + ".";
  return host + ".local.";
}

// Each way out without a service is logged and gives nullopt, not an error, so the caller can
// carry on without mDNS.
std::optional<MdnsPublisher> register_mdns_service(const records::NetworkSettings& settings,
                                                   const network::LocalNetwork& network,
                                                   std::uint16_t https_port, const RenamePace& pace) {
  if (!settings.mdns_enabled) {
    log::info(log::mdns, "mDNS was disabled in connection settings");
    return std::nullopt;
  }
  std::vector<platform::MdnsAddress> addresses;
  for (const network::AdapterCandidate& adapter : network::select_adapters(network, settings.adapter_ids))
    addresses.push_back({adapter.id, adapter.ip});
  if (addresses.empty()) {
    log::warn(log::mdns, "mDNS was skipped because no LAN IPv4 address was detected");
    return std::nullopt;
  }
  std::string host = mdns_service_host(network.mdns_hostname);

  auto daemon = platform::MdnsResponder::start();
  if (!daemon) {
    log::warn(log::mdns, "mDNS daemon initialization failed", {{"error", daemon.error().message()}});
    return std::nullopt;
  }

  platform::MdnsService service{
      .instance = instance_name,
      .type = "_https._tcp",
      .domain = "local",
      .host = host,
      .addresses = std::move(addresses),
      .port = https_port,
      .txt = {{"path", "/"}, {"app", "Velto"}},
  };
  if (auto checked = (*daemon)->check(service); !checked) {
    log::warn(log::mdns, "mDNS service info creation failed", {{"error", checked.error().message()}});
    return std::nullopt;
  }
  // "registered" is not the last word: the daemon probes the names on the
  // link after it took the registration; a taken name moves on to the next.
  // Each record is written before waiters on the phase are woken: they may
  // read the log next. What others on the link can cause, as often as they
  // like, is written as limited records.
  auto advertisement = std::make_shared<Advertisement>();
  // The names asked for stand until a report or a collision on this host changes them.
  advertisement->rename(platform::mdns_full_name(service));
  advertisement->move_host(host);
  using Kind = platform::MdnsReport::Kind;
  using Phase = Advertisement::Phase;
  // Holds a share of the Advertisement, so a report can still be handled whatever becomes of the
  // publisher.
  auto handle = [advertisement](const platform::MdnsReport& r) {
    switch (r.kind) {
      case Kind::held:
        return advertisement->set(Phase::established);
      // A collision is only logged and leaves the phase as it is; the renamed, paused and given-up
      // reports change it.
      case Kind::host_taken:
        return log::emit_limited(log::Level::warn, log::mdns, "mDNS host name collision",
                                 {{"host", r.taken}, {"error", r.error.message()}});
      case Kind::service_taken:
        return log::emit_limited(log::Level::warn, log::mdns, "mDNS service name collision",
                                 {{"service", r.taken}, {"error", r.error.message()}});
      case Kind::host_renamed:
        advertisement->move_host(r.host);
        log::emit_limited(log::Level::info, log::mdns, "mDNS host renamed",
                          {{"host", r.host}, {"service", r.service}});
        return advertisement->set(Phase::probing);
      case Kind::service_renamed:
        advertisement->rename(r.service);
        log::emit_limited(log::Level::info, log::mdns, "mDNS service renamed", {{"service", r.service}});
        return advertisement->set(Phase::probing);
      case Kind::paused:
        // Rounded up to whole seconds: a count of 1500 gives 2499 / 1000 = 2, and a short wait
        // does not show as 0.
        log::emit_limited(log::Level::info, log::mdns, "mDNS rename deferred",
                          {log::shown("wait_s", std::to_string((r.wait.count() + 999) / 1000))});
        return advertisement->set(Phase::withdrawn);
      // Ends the matter, as set() lets nothing follow lost; after a failure the phase is
      // withdrawn, and a later "back" report can return it to probing.
      case Kind::given_up:
        log::warn(log::mdns, "mDNS advertisement given up",
                  {{"service", r.service}, {"error", r.error.message()}});
        return advertisement->set(Phase::lost);
      case Kind::failed:
        log::warn(log::mdns, "mDNS service failed", {{"service", r.service}, {"error", r.error.message()}});
        return advertisement->set(Phase::withdrawn);
      case Kind::back:
        advertisement->rename(r.service);
        advertisement->move_host(r.host);
        // Also after avahi renamed itself, which a stranger can cause.
        log::emit_limited(log::Level::info, log::mdns, "mDNS service registered again",
                          {{"service", r.service}, {"host", r.host}});
        return advertisement->set(Phase::probing);
    }
  };
  // The daemon may report on its probe before the registration below is
  // written: such reports are held until it is, so that the log tells what
  // happened in the order it happened.
  struct Gate {
    std::mutex mutex;
    bool open = false;
    std::vector<platform::MdnsReport> held;
  };
  // Shared with the callback, which goes on using it after this function has returned.
  auto gate = std::make_shared<Gate>();
  platform::MdnsReports reports{
      .on_report =
          [gate, handle](const platform::MdnsReport& r) {
            // Kept while the report is handled, so reports are handled one at a time and one that
            // arrives during the replay below waits its turn.
            std::lock_guard lock(gate->mutex);
            if (!gate->open) return gate->held.push_back(r);
            handle(r);
          },
      .pace = [pace](int rename) { return std::optional(rename_wait(pace, rename)); },
  };
  auto registered = (*daemon)->register_service(service, std::move(reports));
  if (!registered) {
    log::warn(log::mdns, "mDNS service registration failed", {{"error", registered.error().message()}});
    return std::nullopt;
  }
  for (const auto& [taken, why] : registered->taken)
    log::warn(log::mdns, "mDNS service name collision", {{"service", taken}, {"error", why}});
  // Renamed on this host before the daemon took it, so before any report.
  if (!registered->taken.empty()) advertisement->rename(registered->full_name);
  log::info(log::mdns, "mDNS service registered", {{"service", registered->full_name}});
  {
    // Replay and opening share one lock: a report let in between them would be held with nobody
    // left to replay it.
    std::lock_guard lock(gate->mutex);
    for (const auto& r : gate->held) handle(r);
    gate->held.clear();
    gate->open = true;
  }
  return MdnsPublisher(std::move(registered->full_name), std::move(*daemon), std::move(advertisement));
}

}  // namespace velto::mdns
