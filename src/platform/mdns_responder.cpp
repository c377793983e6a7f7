#include "platform/mdns_responder.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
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

struct MdnsResponder::Watch {
  MdnsLossHandler on_loss;
  MdnsEstablishedHandler on_established;
  bool committed = false;  // before, a failure is the caller's error, not a loss
  bool lost = false;       // reported already

  void lose(MdnsLoss loss, const Error& error) {
    if (!committed || lost) return;
    lost = true;
    if (on_loss) on_loss(loss, error);
  }
};

// Runs on the poll thread (or inside avahi_client_new, before any registration).
void on_client_state(AvahiClient* client, int state, void* userdata) {
  if (state != AVAHI_CLIENT_FAILURE || !userdata) return;
  static_cast<MdnsResponder*>(userdata)->lose_all(Error(avahi_strerror(avahi_client_errno(client))));
}

namespace {

void on_client_state_thunk(AvahiClient* client, AvahiClientState state, void* userdata) {
  on_client_state(client, state, userdata);
}

// Runs on the poll thread (or inside our own calls, under the poll lock).
void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto* watch = static_cast<MdnsResponder::Watch*>(userdata);
  if (!watch || !watch->committed) return;
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    if (!watch->lost && watch->on_established) watch->on_established();
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    watch->lose(MdnsLoss::collision, Error(avahi_strerror(AVAHI_ERR_COLLISION)));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    watch->lose(MdnsLoss::failure, Error(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
  }
}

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

void MdnsResponder::lose_all(const Error& error) {
  for (auto& [name, registration] : groups_) registration.watch->lose(MdnsLoss::failure, error);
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

Result<> MdnsResponder::register_service(const MdnsService& service, MdnsLossHandler on_loss,
                                         MdnsEstablishedHandler on_established) {
  std::string full_name = mdns_full_name(service);
  if (groups_.contains(full_name)) return fail(avahi_strerror(AVAHI_ERR_COLLISION));
  std::string host = without_final_dot(service.host);

  // Each address with the index of its interface; one gone since the network
  // was read is left out.
  std::vector<std::pair<AvahiIfIndex, const MdnsAddress*>> placed;
  std::vector<AvahiIfIndex> interfaces;  // distinct, in order
  std::string missing;
  for (const auto& address : service.addresses) {
    auto index = static_cast<AvahiIfIndex>(if_nametoindex(address.interface.c_str()));
    if (index == 0) {
      missing += (missing.empty() ? "" : ", ") + address.interface;
      continue;
    }
    placed.emplace_back(index, &address);
    if (std::find(interfaces.begin(), interfaces.end(), index) == interfaces.end()) interfaces.push_back(index);
  }
  if (interfaces.empty()) return fail("no such interface: " + missing);

  std::unique_ptr<AvahiStringList, StringListFree> txt;
  for (const auto& [key, value] : service.txt)
    txt.reset(avahi_string_list_add_pair(txt.release(), key.c_str(), value.c_str()));

  auto watch = std::make_unique<Watch>(Watch{std::move(on_loss), std::move(on_established), false, false});
  PollLock lock(poll_);
  auto failed = [&](AvahiEntryGroup* group) {
    int error = avahi_client_errno(client_);
    if (group) avahi_entry_group_free(group);
    return fail(avahi_strerror(error));
  };
  AvahiEntryGroup* group = avahi_entry_group_new(client_, on_group_state, watch.get());
  if (!group) return failed(nullptr);
  // Announced and answered only on the chosen adapters' interfaces.
  for (AvahiIfIndex index : interfaces) {
    if (avahi_entry_group_add_service_strlst(group, index, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                             service.instance.c_str(), service.type.c_str(),
                                             service.domain.c_str(), host.c_str(), service.port, txt.get()) < 0)
      return failed(group);
  }

  const char* own_host = avahi_client_get_host_name_fqdn(client_);
  if (!own_host || strcasecmp(own_host, host.c_str()) != 0) {
    for (const auto& [index, placed_address] : placed) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      std::memcpy(&address.data.ipv4.address, placed_address->ip.data(), 4);
      // No reverse (PTR) records: the daemon holds those for this machine's
      // addresses under its own host name.
      if (avahi_entry_group_add_address(group, index, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE, host.c_str(),
                                        &address) < 0)
        return failed(group);
    }
  }
  if (avahi_entry_group_commit(group) < 0) return failed(group);
  watch->committed = true;  // still under the poll lock: no report came in between
  groups_.emplace(std::move(full_name), Registration{group, std::move(watch)});
  return {};
}

Result<> MdnsResponder::unregister_service(std::string_view full_name) {
  PollLock lock(poll_);  // the poll thread walks the registrations too
  auto it = groups_.find(full_name);
  if (it == groups_.end()) return fail(avahi_strerror(AVAHI_ERR_NOT_FOUND));
  Registration registration = std::move(it->second);
  groups_.erase(it);
  // The group is gone on our side whatever the daemon answers.
  if (int error = avahi_entry_group_free(registration.group); error < 0) return fail(avahi_strerror(error));
  return {};
}

}  // namespace velto::platform
