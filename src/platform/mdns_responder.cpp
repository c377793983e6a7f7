#include "platform/mdns_responder.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/malloc.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velto::platform {

namespace {

std::string without_final_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Holds the poll thread's lock, so that calls into the client do not race it.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

struct StringListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};

// Names refused as taken on this host before one is free; past it, the
// registration fails rather than walk every number.
constexpr int alternative_name_limit = 100;

}  // namespace

struct MdnsResponder::Watch {
  MdnsReports reports;
  MdnsService service;  // its instance: the name it goes by now
  std::vector<AvahiIfIndex> interfaces;
  std::unique_ptr<AvahiStringList, StringListFree> txt;
  AvahiEntryGroup* service_group = nullptr;
  AvahiEntryGroup* host_group = nullptr;  // none for the daemon's own host name
  bool committed = false;  // before, a failure is the caller's error, not a loss
  bool host_held = false;
  bool host_lost = false;     // reported already
  bool service_lost = false;  // reported already

  bool own_host() const { return host_group == nullptr; }

  void hold_host() {
    if (!committed || host_lost || host_held) return;
    host_held = true;
    if (reports.on_host) reports.on_host(MdnsHost::held, Error(""));
  }
  void lose_host(MdnsHost why, const Error& error) {
    if (!committed || host_lost) return;
    host_lost = true;
    if (reports.on_host) reports.on_host(why, error);
  }
  void lose_service(const Error& error) {
    if (!committed || service_lost) return;
    service_lost = true;
    if (reports.on_failed) reports.on_failed(error);
  }

  // The service's records on each chosen interface; avahi's error code.
  int add_service() {
    for (AvahiIfIndex index : interfaces) {
      int added = avahi_entry_group_add_service_strlst(
          service_group, index, AVAHI_PROTO_INET, AvahiPublishFlags(0), service.instance.c_str(),
          service.type.c_str(), service.domain.c_str(), without_final_dot(service.host).c_str(), service.port,
          txt.get());
      if (added < 0) return added;
    }
    return 0;
  }

  // Adds the service under the first name not held on this host, starting
  // with the current one; the names refused go to `taken`.
  int add_service_under_a_free_name(std::vector<std::pair<std::string, std::string>>* taken) {
    for (int tries = 0;; ++tries) {
      int added = add_service();
      if (added != AVAHI_ERR_COLLISION || tries == alternative_name_limit) return added;
      if (taken) taken->emplace_back(mdns_full_name(service), avahi_strerror(added));
      avahi_entry_group_reset(service_group);
      char* next = avahi_alternative_service_name(service.instance.c_str());
      if (!next) return AVAHI_ERR_NO_MEMORY;
      service.instance = next;
      avahi_free(next);
    }
  }

  // Another responder on the link holds the service's name: the next one.
  void rename() {
    std::string taken = mdns_full_name(service);
    avahi_entry_group_reset(service_group);
    char* next = avahi_alternative_service_name(service.instance.c_str());
    if (!next) return lose_service(Error(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    service.instance = next;
    avahi_free(next);
    int added = add_service_under_a_free_name(nullptr);
    if (added >= 0) added = avahi_entry_group_commit(service_group);
    if (added < 0) return lose_service(Error(avahi_strerror(added)));
    if (reports.on_renamed)
      reports.on_renamed(taken, mdns_full_name(service), Error("another responder on the link holds the name"));
  }
};

// Runs on the poll thread (or inside avahi_client_new, before any registration).
void on_client_state(AvahiClient* client, int state, void* userdata) {
  if (!userdata) return;
  static_cast<MdnsResponder*>(userdata)->follow_daemon(state, Error(avahi_strerror(avahi_client_errno(client))));
}

namespace {

void on_client_state_thunk(AvahiClient* client, AvahiClientState state, void* userdata) {
  on_client_state(client, state, userdata);
}

// Runs on the poll thread (or inside our own calls, under the poll lock).
void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto* watch = static_cast<MdnsResponder::Watch*>(userdata);
  if (!watch || !watch->committed) return;
  const bool host = group == watch->host_group;
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    if (host) watch->hold_host();
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    if (host) {
      watch->lose_host(MdnsHost::taken, Error("another responder on the link holds the name"));
    } else if (!watch->service_lost) {
      watch->rename();
    }
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    Error error(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    if (host) {
      watch->lose_host(MdnsHost::failed, error);
    } else {
      watch->lose_service(error);
    }
  }
}

}  // namespace

std::string mdns_full_name(const MdnsService& service) {
  return service.instance + "." + service.type + "." + without_final_dot(service.domain) + ".";
}

Result<std::unique_ptr<MdnsResponder>> MdnsResponder::start() {
  std::unique_ptr<MdnsResponder> responder(new MdnsResponder);
  responder->poll_ = avahi_threaded_poll_new();
  if (!responder->poll_) return fail(avahi_strerror(AVAHI_ERR_NO_MEMORY));
  int error = 0;
  responder->client_ = avahi_client_new(avahi_threaded_poll_get(responder->poll_),
                                        AvahiClientFlags(0), on_client_state_thunk, responder.get(), &error);
  if (!responder->client_) return fail(avahi_strerror(error));
  if (avahi_threaded_poll_start(responder->poll_) < 0)
    return fail("failed to start the mDNS poll thread");
  return responder;
}

MdnsResponder::~MdnsResponder() {
  if (poll_) avahi_threaded_poll_stop(poll_);
  // The client frees its entry groups with it.
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

void MdnsResponder::follow_daemon(int state, const Error& error) {
  for (auto& [name, registration] : groups_) {
    Watch& watch = *registration.watch;
    if (state == AVAHI_CLIENT_FAILURE) {
      // The daemon is gone: every registration is lost.
      watch.lose_host(MdnsHost::failed, error);
      watch.lose_service(error);
    } else if (watch.own_host() && state == AVAHI_CLIENT_S_RUNNING) {
      watch.hold_host();
    } else if (watch.own_host() && state == AVAHI_CLIENT_S_COLLISION) {
      // The daemon's host name is another machine's now.
      watch.lose_host(MdnsHost::taken, Error(avahi_strerror(AVAHI_ERR_COLLISION)));
    }
  }
}

Result<> MdnsResponder::check(const MdnsService& service) const {
  if (!avahi_is_valid_service_name(service.instance.c_str()))
    return fail("invalid service name: " + service.instance);
  if (!avahi_is_valid_service_type_strict(service.type.c_str()))
    return fail("invalid service type: " + service.type);
  if (!avahi_is_valid_domain_name(service.domain.c_str()))
    return fail("invalid domain: " + service.domain);
  if (!avahi_is_valid_fqdn(without_final_dot(service.host).c_str()))
    return fail("invalid host name: " + service.host);
  for (const auto& [key, value] : service.txt) {
    // RFC 6763 6.4/6.1: printable ASCII keys without "=", one string of at most 255 bytes.
    bool key_ok = !key.empty() && key.find('=') == std::string::npos;
    for (unsigned char c : key) key_ok = key_ok && c >= 0x20 && c <= 0x7e;
    if (!key_ok) return fail("invalid TXT key: " + key);
    if (key.size() + 1 + value.size() > 255) return fail("TXT entry too long: " + key);
  }
  return {};
}

Result<MdnsRegistered> MdnsResponder::register_service(const MdnsService& service, MdnsReports reports) {
  std::string host = without_final_dot(service.host);

  auto watch = std::make_unique<Watch>();
  watch->reports = std::move(reports);
  watch->service = service;
  // Each address with the index of its interface; one gone since the network
  // was read is left out.
  std::vector<std::pair<AvahiIfIndex, const MdnsAddress*>> placed;
  std::string missing;
  for (const auto& address : service.addresses) {
    auto index = static_cast<AvahiIfIndex>(if_nametoindex(address.interface.c_str()));
    if (index == 0) {
      missing += (missing.empty() ? "" : ", ") + address.interface;
      continue;
    }
    placed.emplace_back(index, &address);
    if (std::find(watch->interfaces.begin(), watch->interfaces.end(), index) == watch->interfaces.end())
      watch->interfaces.push_back(index);
  }
  if (watch->interfaces.empty()) return fail("no such interface: " + missing);
  for (const auto& [key, value] : service.txt)
    watch->txt.reset(avahi_string_list_add_pair(watch->txt.release(), key.c_str(), value.c_str()));

  PollLock lock(poll_);
  auto failed = [&](int error) {
    if (watch->service_group) avahi_entry_group_free(watch->service_group);
    if (watch->host_group) avahi_entry_group_free(watch->host_group);
    return fail(avahi_strerror(error));
  };
  const char* own_host = avahi_client_get_host_name_fqdn(client_);
  if (!own_host || strcasecmp(own_host, host.c_str()) != 0) {
    watch->host_group = avahi_entry_group_new(client_, on_group_state, watch.get());
    if (!watch->host_group) return failed(avahi_client_errno(client_));
    for (const auto& [index, placed_address] : placed) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      std::memcpy(&address.data.ipv4.address, placed_address->ip.data(), 4);
      // No reverse (PTR) records: the daemon holds those for this machine's
      // addresses under its own host name.
      if (int added = avahi_entry_group_add_address(watch->host_group, index, AVAHI_PROTO_INET,
                                                    AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
          added < 0)
        return failed(added);
    }
  }
  // Announced and answered only on the chosen adapters' interfaces.
  watch->service_group = avahi_entry_group_new(client_, on_group_state, watch.get());
  if (!watch->service_group) return failed(avahi_client_errno(client_));
  MdnsRegistered registered;
  if (int added = watch->add_service_under_a_free_name(&registered.taken); added < 0) return failed(added);
  registered.full_name = mdns_full_name(watch->service);
  if (groups_.contains(registered.full_name)) return failed(AVAHI_ERR_COLLISION);
  if (watch->host_group)
    if (int committed = avahi_entry_group_commit(watch->host_group); committed < 0) return failed(committed);
  if (int committed = avahi_entry_group_commit(watch->service_group); committed < 0) return failed(committed);
  watch->committed = true;  // still under the poll lock: no report came in between
  if (watch->own_host() && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) watch->hold_host();
  groups_.emplace(registered.full_name, Registration{std::move(watch)});
  return registered;
}

Result<> MdnsResponder::unregister_service(std::string_view full_name) {
  PollLock lock(poll_);  // the poll thread walks the registrations too
  auto it = groups_.find(full_name);
  if (it == groups_.end()) return fail(avahi_strerror(AVAHI_ERR_NOT_FOUND));
  Registration registration = std::move(it->second);
  groups_.erase(it);
  // The groups are gone on our side whatever the daemon answers.
  int error = 0;
  if (registration.watch->host_group) error = avahi_entry_group_free(registration.watch->host_group);
  if (int freed = avahi_entry_group_free(registration.watch->service_group); freed < 0) error = freed;
  if (error < 0) return fail(avahi_strerror(error));
  return {};
}

}  // namespace velto::platform
