#include "mdns/publisher.hpp"

#include "log/log.hpp"
#include "network/adapter_selection.hpp"

namespace velto::mdns {
namespace {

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

Advertisement::Phase Advertisement::wait_settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return phase_ != Phase::probing; });
  return phase_;
}

std::string Advertisement::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

void Advertisement::rename(std::string service) {
  std::lock_guard lock(mutex_);
  service_ = std::move(service);
}

void Advertisement::set(Phase phase) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::lost) return;
    phase_ = phase;
  }
  changed_.notify_all();
}

MdnsPublisher::MdnsPublisher(std::string fullname, std::unique_ptr<platform::MdnsResponder> daemon,
                             std::shared_ptr<Advertisement> advertisement)
    : fullname(std::move(fullname)), daemon(std::move(daemon)), advertisement(std::move(advertisement)) {}

MdnsPublisher& MdnsPublisher::operator=(MdnsPublisher&& other) noexcept {
  if (this != &other) {
    withdraw(*this);
    fullname = std::move(other.fullname);
    daemon = std::move(other.daemon);
    advertisement = std::move(other.advertisement);
  }
  return *this;
}

MdnsPublisher::~MdnsPublisher() { withdraw(*this); }

void drop_mdns_publisher(MdnsPublisher publisher) { withdraw(publisher); }

std::string mdns_service_host(const std::optional<std::string>& mdns_hostname) {
  std::string host = mdns_hostname.value_or("velto.local");
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() >= 6 && host.ends_with(".local")) return host + ".";
  return host + ".local.";
}

std::optional<MdnsPublisher> register_mdns_service(const records::NetworkSettings& settings,
                                                   const network::LocalNetwork& network,
                                                   std::uint16_t https_port) {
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
  // link after it took the registration; a taken service name moves on to
  // the next, a taken host name is given up.
  auto advertisement = std::make_shared<Advertisement>();
  advertisement->rename(platform::mdns_full_name(service));
  platform::MdnsReports reports{
      .on_host =
          [advertisement, host](platform::MdnsHost state, const Error& error) {
            if (state == platform::MdnsHost::held) return advertisement->set(Advertisement::Phase::established);
            // Written before waiters are woken: whoever waits on the phase
            // may read the log next.
            if (state == platform::MdnsHost::taken)
              log::warn(log::mdns, "mDNS host name collision", {{"host", host}, {"error", error.message()}});
            advertisement->set(Advertisement::Phase::lost);
          },
      .on_renamed =
          [advertisement](const std::string& taken, const std::string& now, const Error& error) {
            advertisement->rename(now);
            log::warn(log::mdns, "mDNS service name collision", {{"service", taken}, {"error", error.message()}});
            log::info(log::mdns, "mDNS service renamed", {{"service", now}});
          },
      .on_failed =
          [advertisement](const Error& error) {
            log::warn(log::mdns, "mDNS service failed",
                      {{"service", advertisement->service()}, {"error", error.message()}});
          },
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
  return MdnsPublisher(std::move(registered->full_name), std::move(*daemon), std::move(advertisement));
}

}  // namespace velto::mdns
