#include "platform/mdns_responder.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/malloc.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velto::platform {

// Named, not file-local: Watch below holds one, and a unity build compiles
// this file inside another.
struct StringListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};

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

// Names refused as taken on this host before one is free; past it, the
// registration fails rather than walk every number.
constexpr int alternative_name_limit = 100;

}  // namespace

struct MdnsResponder::Watch {
  MdnsResponder* owner = nullptr;
  MdnsReports reports;
  MdnsService service;  // the names it goes by now
  bool daemons_host = false;  // registered under the daemon's own host name: follows it
  std::vector<std::pair<AvahiIfIndex, std::array<std::uint8_t, 4>>> placed;
  std::vector<AvahiIfIndex> interfaces;
  std::unique_ptr<AvahiStringList, StringListFree> txt;
  AvahiEntryGroup* service_group = nullptr;
  AvahiEntryGroup* host_group = nullptr;
  bool committed = false;   // before, a failure is the caller's error, not a loss
  bool published = false;   // the groups hold the records now
  bool host_records = false;  // ours, not the daemon's own host name
  bool host_held = false;     // reported for this publication
  bool failed = false;        // reported for this publication
  bool given_up = false;
  int renames = 0;
  AvahiTimeout* retry = nullptr;
  enum class Pending { none, host, service } pending = Pending::none;

  bool own_host() const { return !host_records; }

  void report(MdnsReport::Kind kind, std::string taken = {}, Error error = Error(""),
              std::chrono::milliseconds wait = {}) {
    if (!reports.on_report) return;
    reports.on_report(MdnsReport{kind, mdns_full_name(service), service.host, std::move(taken), std::move(error),
                                 wait});
  }

  void hold_host() {
    if (!committed || !published || host_held) return;
    host_held = true;
    report(MdnsReport::Kind::held);
  }
  // The records are gone with the daemon, or refused by it.
  void lose(const Error& error) {
    published = false;
    host_held = false;
    if (!committed || failed) return;
    failed = true;
    report(MdnsReport::Kind::failed, {}, error);
  }
  void withdraw() {
    if (service_group) avahi_entry_group_reset(service_group);
    if (host_group) avahi_entry_group_reset(host_group);
    published = false;
    host_held = false;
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

  int add_host() {
    for (const auto& [index, ip] : placed) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      std::memcpy(&address.data.ipv4.address, ip.data(), 4);
      // No reverse (PTR) records: the daemon holds those for this machine's
      // addresses under its own host name.
      if (int added = avahi_entry_group_add_address(host_group, index, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                    without_final_dot(service.host).c_str(), &address);
          added < 0)
        return added;
    }
    return 0;
  }

  // Both groups filled under the current names and committed; avahi's
  // error code. The groups are made on first use and only reset after.
  int publish(AvahiClient* client, std::vector<std::pair<std::string, std::string>>* taken) {
    withdraw();
    const char* daemon_host = avahi_client_get_host_name_fqdn(client);
    bool same = daemon_host && strcasecmp(daemon_host, without_final_dot(service.host).c_str()) == 0;
    // The daemon took another name since (its own was taken on the link).
    if (daemons_host && daemon_host && !same) {
      service.host = std::string(daemon_host) + ".";
      same = true;
    }
    host_records = !same;
    if (host_records && !host_group) {
      host_group = avahi_entry_group_new(client, on_group_state, this);
      if (!host_group) return avahi_client_errno(client);
    }
    if (!service_group) {
      service_group = avahi_entry_group_new(client, on_group_state, this);
      if (!service_group) return avahi_client_errno(client);
    }
    if (host_records)
      if (int added = add_host(); added < 0) return added;
    if (int added = add_service_under_a_free_name(taken); added < 0) return added;
    if (host_records)
      if (int done = avahi_entry_group_commit(host_group); done < 0) return done;
    if (int done = avahi_entry_group_commit(service_group); done < 0) return done;
    published = true;
    failed = false;
    return 0;
  }

  // Registers again after a withdrawal, reporting `done`, or the failure.
  void publish_again(MdnsReport::Kind done) {
    AvahiClient* client = owner->client_;
    if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;  // at S_RUNNING, then
    if (int published_now = publish(client, nullptr); published_now < 0) {
      withdraw();
      return lose(Error(avahi_strerror(published_now)));
    }
    report(done);
    if (own_host()) hold_host();  // reported after `done`, which says the name first
  }

  // Another responder on the link holds a name of ours: withdrawn, and
  // registered again under the next alternative, at once for the first few
  // times and then after waits that `pace` sets.
  void taken_on_the_link(bool host) {
    std::string taken = host ? service.host : mdns_full_name(service);
    withdraw();
    report(host ? MdnsReport::Kind::host_taken : MdnsReport::Kind::service_taken, taken,
           Error("another responder on the link holds the name"));
    ++renames;
    std::optional<std::chrono::milliseconds> wait = std::chrono::milliseconds(0);
    if (reports.pace) wait = reports.pace(renames);
    if (!wait) {
      given_up = true;
      return report(MdnsReport::Kind::given_up, {}, Error("other responders took " + std::to_string(renames) +
                                                          " names in a row"));
    }
    pending = host ? Pending::host : Pending::service;
    if (wait->count() <= 0) return rename();
    struct timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(wait->count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(owner->poll_);
    retry = api->timeout_new(api, &when, on_retry, this);
    if (!retry) return lose(Error(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    report(MdnsReport::Kind::paused, {}, Error(""), *wait);
  }

  void rename() {
    Pending what = std::exchange(pending, Pending::none);
    if (what == Pending::host) {
      // "Studio-PC.local." becomes "Studio-PC-2.local.": the first label
      // changes, the domain stays.
      std::string host = without_final_dot(service.host);
      std::size_t dot = host.find('.');
      std::string label = host.substr(0, dot);
      char* next = avahi_alternative_host_name(label.c_str());
      if (!next) return lose(Error(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
      service.host = std::string(next) + (dot == std::string::npos ? std::string(".") : host.substr(dot) + ".");
      avahi_free(next);
      daemons_host = false;
    } else if (what == Pending::service) {
      char* next = avahi_alternative_service_name(service.instance.c_str());
      if (!next) return lose(Error(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
      service.instance = next;
      avahi_free(next);
    }
    publish_again(what == Pending::host ? MdnsReport::Kind::host_renamed : MdnsReport::Kind::service_renamed);
  }

  static void on_retry(AvahiTimeout* timeout, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(watch->owner->poll_);
    api->timeout_free(timeout);
    watch->retry = nullptr;
    watch->rename();
  }

  void cancel_retry() {
    if (!retry) return;
    avahi_threaded_poll_get(owner->poll_)->timeout_free(retry);
    retry = nullptr;
  }

  static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);
};

// Runs on the poll thread (or inside avahi_client_new, before any registration).
void on_client_state(AvahiClient* client, int state, void* userdata) {
  if (!userdata) return;
  static_cast<MdnsResponder*>(userdata)->follow_daemon(client, state);
}

void on_reconnect(AvahiTimeout* timeout, void* userdata) {
  auto* responder = static_cast<MdnsResponder*>(userdata);
  avahi_threaded_poll_get(responder->poll_)->timeout_free(timeout);
  responder->reconnect_ = nullptr;
  responder->reconnect();
}

namespace {

void on_client_state_thunk(AvahiClient* client, AvahiClientState state, void* userdata) {
  on_client_state(client, state, userdata);
}

}  // namespace

// Runs on the poll thread (or inside our own calls, under the poll lock).
// Never frees a group: avahi may walk its list of groups around this call.
void MdnsResponder::Watch::on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto* watch = static_cast<MdnsResponder::Watch*>(userdata);
  if (!watch || !watch->committed || !watch->published) return;
  const bool host = group == watch->host_group;
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    if (host) watch->hold_host();
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    watch->taken_on_the_link(host);
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    AvahiClient* client = avahi_entry_group_get_client(group);
    // The daemon's end fails every group; the client's report says so.
    if (avahi_client_get_state(client) == AVAHI_CLIENT_FAILURE) return;
    watch->withdraw();
    watch->lose(Error(avahi_strerror(avahi_client_errno(client))));
  }
}

std::string mdns_full_name(const MdnsService& service) {
  return service.instance + "." + service.type + "." + without_final_dot(service.domain) + ".";
}

Result<std::unique_ptr<MdnsResponder>> MdnsResponder::start() {
  std::unique_ptr<MdnsResponder> responder(new MdnsResponder);
  responder->poll_ = avahi_threaded_poll_new();
  if (!responder->poll_) return fail(avahi_strerror(AVAHI_ERR_NO_MEMORY));
  int error = 0;
  // Without the daemon now, nothing is advertised: a failure. Once it was
  // there, its end is waited out (reconnect).
  responder->client_ = avahi_client_new(avahi_threaded_poll_get(responder->poll_),
                                        AvahiClientFlags(0), on_client_state_thunk, responder.get(), &error);
  if (!responder->client_) return fail(avahi_strerror(error));
  if (avahi_threaded_poll_start(responder->poll_) < 0)
    return fail("failed to start the mDNS poll thread");
  return responder;
}

MdnsResponder::~MdnsResponder() {
  if (poll_) avahi_threaded_poll_stop(poll_);
  // The client frees its entry groups with it; the poll its timeouts.
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

void MdnsResponder::follow_daemon(AvahiClient* client, int state) {
  client_ = client;  // a new client reports from inside avahi_client_new
  const bool was_connected = std::exchange(connected_, state != AVAHI_CLIENT_FAILURE && state != AVAHI_CLIENT_CONNECTING);
  if (state == AVAHI_CLIENT_FAILURE || (state == AVAHI_CLIENT_CONNECTING && was_connected)) {
    Error error(avahi_strerror(avahi_client_errno(client)));
    for (auto& [name, registration] : groups_) registration.watch->lose(error);
    // Not freed inside its own report; its groups go with it. A client that
    // fails before it ever reached the daemon is not made again at once.
    if (!reconnect_) {
      struct timeval when;
      avahi_elapse_time(&when, was_connected ? 0 : 1000, 0);
      const AvahiPoll* api = avahi_threaded_poll_get(poll_);
      reconnect_ = api->timeout_new(api, &when, on_reconnect, this);
    }
    return;
  }
  for (auto& [name, registration] : groups_) {
    Watch& watch = *registration.watch;
    if (watch.given_up || watch.pending != Watch::Pending::none) continue;
    if (state == AVAHI_CLIENT_S_RUNNING) {
      if (!watch.published) {
        watch.publish_again(MdnsReport::Kind::back);
      } else if (watch.own_host()) {
        watch.hold_host();
      }
    } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      // The daemon is taking a host name (its own was taken on the link, or
      // it has just started): ours are withdrawn until it runs, and a
      // service under its host name then follows it to the new one.
      if (!watch.published) continue;
      if (watch.own_host() && state == AVAHI_CLIENT_S_COLLISION)
        watch.report(MdnsReport::Kind::host_taken, watch.service.host,
                     Error(avahi_strerror(AVAHI_ERR_COLLISION)));
      watch.withdraw();
    }
  }
}

void MdnsResponder::reconnect() {
  for (auto& [name, registration] : groups_) {
    // Freed with the client.
    registration.watch->service_group = nullptr;
    registration.watch->host_group = nullptr;
    registration.watch->published = false;
  }
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  int error = 0;
  AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                         on_client_state_thunk, this, &error);
  if (!client) {
    for (auto& [name, registration] : groups_) {
      registration.watch->given_up = true;
      registration.watch->report(MdnsReport::Kind::given_up, {}, Error(avahi_strerror(error)));
    }
    return;
  }
  client_ = client;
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
  auto watch = std::make_unique<Watch>();
  watch->owner = this;
  watch->reports = std::move(reports);
  watch->service = service;
  // Each address with the index of its interface; one gone since the network
  // was read is left out.
  std::string missing;
  for (const auto& address : service.addresses) {
    auto index = static_cast<AvahiIfIndex>(if_nametoindex(address.interface.c_str()));
    if (index == 0) {
      missing += (missing.empty() ? "" : ", ") + address.interface;
      continue;
    }
    watch->placed.emplace_back(index, address.ip);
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
  if (!client_ || avahi_client_get_state(client_) == AVAHI_CLIENT_FAILURE ||
      avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING)
    return fail(avahi_strerror(AVAHI_ERR_NO_DAEMON));
  const char* daemon_host = avahi_client_get_host_name_fqdn(client_);
  watch->daemons_host = daemon_host && strcasecmp(daemon_host, without_final_dot(service.host).c_str()) == 0;
  MdnsRegistered registered;
  // Still under the poll lock: no report comes before `committed`.
  if (int published = watch->publish(client_, &registered.taken); published < 0) return failed(published);
  registered.full_name = mdns_full_name(watch->service);
  if (groups_.contains(registered.full_name)) return failed(AVAHI_ERR_COLLISION);
  watch->committed = true;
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
  registration.watch->cancel_retry();
  // The groups are gone on our side whatever the daemon answers.
  int error = 0;
  if (registration.watch->host_group) error = avahi_entry_group_free(registration.watch->host_group);
  if (registration.watch->service_group)
    if (int freed = avahi_entry_group_free(registration.watch->service_group); freed < 0) error = freed;
  if (error < 0) return fail(avahi_strerror(error));
  return {};
}

}  // namespace velto::platform
