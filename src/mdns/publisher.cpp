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
  std::string fullname = platform::mdns_full_name(service);
  // "registered" is not the last word: the daemon probes the name on the
  // link after it took the registration, and may still give it up.
  auto advertisement = std::make_shared<Advertisement>();
  auto on_loss = [fullname, advertisement](platform::MdnsLoss loss, const Error& error) {
    advertisement->set(Advertisement::Phase::lost);
    log::warn(log::mdns, loss == platform::MdnsLoss::collision ? "mDNS service name collision" : "mDNS service failed",
              {{"service", fullname}, {"error", error.message()}});
  };
  auto on_established = [advertisement] { advertisement->set(Advertisement::Phase::established); };
  if (auto registered = (*daemon)->register_service(service, on_loss, on_established); !registered) {
    log::warn(log::mdns, "mDNS service registration failed",
              {{"error", registered.error().message()}});
    return std::nullopt;
  }
  log::info(log::mdns, "mDNS service registered", {{"service", fullname}});
  return MdnsPublisher(std::move(fullname), std::move(*daemon), std::move(advertisement));
}

}  // namespace velto::mdns
