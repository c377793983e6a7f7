/*
 * Asks NetworkManager over the system D-Bus for its active connections and turns the replies into
 * plain structs. The entry point at the end opens a private connection, reads a list of object
 * paths, and for each path makes further blocking calls for its details, its devices and its
 * profile. Each call goes through one Bus object that holds the connection and the timeout. The
 * read helpers walk a reply by value-copied iterators, which point into the message, so a reply
 * has to stay alive while it is being read.
 */
#include "platform/network_manager.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace velto::platform {
namespace {

constexpr const char* nm_service = "org.freedesktop.NetworkManager";
constexpr const char* nm_path = "/org/freedesktop/NetworkManager";
constexpr const char* properties = "org.freedesktop.DBus.Properties";

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// libdbus requires a private connection to be closed before its last reference is dropped; a bare
// unref would not be enough.
struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

class Bus {
 public:
  Bus(Connection connection, int timeout_ms)
      : connection_(std::move(connection)), timeout_ms_(timeout_ms) {}

  // A method call with string arguments; none on any error reply.
  Message call(const char* path, const char* interface, const char* method,
               std::initializer_list<const char*> args) {
    Message request(dbus_message_new_method_call(nm_service, path, interface, method));
    if (!request) return nullptr;
    for (const char* arg : args) {
      // libdbus takes the address of the value, so a string is passed as a pointer to its char
      // pointer.
      if (!dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID))
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    Message reply(dbus_connection_send_with_reply_and_block(connection_.get(), request.get(),
                                                            timeout_ms_, &error));
    // The error text is dropped: a null reply is the only sign of failure callers get, whether
    // from a timeout, a missing service or an error reply.
    dbus_error_free(&error);
    return reply;
  }

  Message get_property(const char* path, const char* interface, const char* name) {
    return call(path, properties, "Get", {interface, name});
  }

 private:
  Connection connection_;
  int timeout_ms_;
};

// False for a null reply as well as for one without arguments. `iter` may be used only after true.
bool first_arg(DBusMessage* message, DBusMessageIter& iter) {
  return message && dbus_message_iter_init(message, &iter);
}

// Steps into a variant, or stays where it is for any other value.
DBusMessageIter unwrap_variant(DBusMessageIter iter) {
  if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(&iter, &inner);
    return inner;
  }
  return iter;
}

std::optional<std::string> read_text(DBusMessageIter iter) {
  iter = unwrap_variant(iter);
  int type = dbus_message_iter_get_arg_type(&iter);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* text = nullptr;
  dbus_message_iter_get_basic(&iter, &text);
  // The text is copied because the pointer belongs to the message.
  return std::string(text ? text : "");
}

std::vector<std::string> read_paths(DBusMessageIter iter) {
  std::vector<std::string> out;
  iter = unwrap_variant(iter);
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter item;
  for (dbus_message_iter_recurse(&iter, &item);
       dbus_message_iter_get_arg_type(&item) != DBUS_TYPE_INVALID; dbus_message_iter_next(&item)) {
    if (auto text = read_text(item)) out.push_back(std::move(*text));
  }
  return out;
}

// Calls `on_entry(key, value)` for each entry of a dictionary with string keys.
template <class F>
void for_each_entry(DBusMessageIter iter, F&& on_entry) {
  // Unwrapping here lets a nested dictionary be walked by the same function, whether or not it
  // sits in a variant.
  iter = unwrap_variant(iter);
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter entry;
  for (dbus_message_iter_recurse(&iter, &entry);
       dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entry)) {
    DBusMessageIter kv;
    dbus_message_iter_recurse(&entry, &kv);
    auto key = read_text(kv);
    // Moves `kv` from the key to the value, so the callback gets an iterator that already stands
    // on the value. The key view lasts only for that callback.
    if (!key || !dbus_message_iter_next(&kv)) continue;
    on_entry(std::string_view(*key), kv);
  }
}

// A missing reply and an empty name are treated alike: both lead on to the second property, and
// none is returned if that yields no name either.
std::optional<std::string> device_interface(Bus& bus, const std::string& device) {
  constexpr const char* device_if = "org.freedesktop.NetworkManager.Device";
  DBusMessageIter iter;
  Message reply = bus.get_property(device.c_str(), device_if, "IpInterface");
  if (first_arg(reply.get(), iter)) {
    if (auto name = read_text(iter); name && !name->empty()) return name;
  }
  reply = bus.get_property(device.c_str(), device_if, "Interface");
  if (first_arg(reply.get(), iter)) {
    if (auto name = read_text(iter); name && !name->empty()) return name;
  }
  return std::nullopt;
}

bool ipv4_method_is_shared(Bus& bus, const std::string& profile) {
  Message reply = bus.call(profile.c_str(), "org.freedesktop.NetworkManager.Settings.Connection",
                           "GetSettings", {});
  DBusMessageIter iter;
  if (!first_arg(reply.get(), iter)) return false;
  bool shared = false;
  // The reply is a dictionary of dictionaries: setting groups by name, each holding its own keys.
  // Only "method" inside "ipv4" counts, and a value that is not text compares unequal, so it reads
  // as not shared.
  for_each_entry(iter, [&](std::string_view group, DBusMessageIter settings) {
    if (group != "ipv4") return;
    for_each_entry(settings, [&](std::string_view key, DBusMessageIter value) {
      if (key == "method") shared = read_text(value) == "shared";
    });
  });
  return shared;
}

std::optional<ActiveConnection> read_active_connection(Bus& bus, const std::string& path) {
  Message reply = bus.call(path.c_str(), properties, "GetAll",
                           {"org.freedesktop.NetworkManager.Connection.Active"});
  DBusMessageIter iter;
  if (!first_arg(reply.get(), iter)) return std::nullopt;
  ActiveConnection connection;
  std::vector<std::string> devices;
  std::string profile;
  for_each_entry(iter, [&](std::string_view key, DBusMessageIter value) {
    if (key == "Uuid") connection.uuid = read_text(value).value_or("");
    if (key == "Devices") devices = read_paths(value);
    if (key == "Connection") profile = read_text(value).value_or("");
  });
  // The UUID is the one required detail. A device without a name is merely skipped, so
  // `interfaces` can end up empty.
  if (connection.uuid.empty()) return std::nullopt;
  for (const auto& device : devices) {
    if (auto name = device_interface(bus, device)) connection.interfaces.push_back(*name);
  }
  // D-Bus has no null object path; "/" stands for none, so there is no profile to ask.
  if (!profile.empty() && profile != "/") connection.shared = ipv4_method_is_shared(bus, profile);
  return connection;
}

}  // namespace

std::optional<std::vector<ActiveConnection>> network_manager_active_connections(
    std::chrono::milliseconds timeout) {
  DBusError error;
  dbus_error_init(&error);
  // A private connection: the shared one belongs to whoever else in the
  // process uses libdbus (the avahi client does).
  Connection connection(dbus_bus_get_private(DBUS_BUS_SYSTEM, &error));
  dbus_error_free(&error);
  if (!connection) return std::nullopt;
  // Bus connections from libdbus end the process on disconnect by default; without this, losing
  // the bus would take the whole program down.
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  // The timeout bounds each call, not the total. One connection with two devices that both need
  // the second property takes 1 + 1 + 4 + 1 = 7 calls, each with its own wait.
  Bus bus(std::move(connection), static_cast<int>(timeout.count()));

  Message reply = bus.get_property(nm_path, nm_service, "ActiveConnections");
  DBusMessageIter iter;
  // No answer gives none, while an answer with no active connections gives an empty vector.
  if (!first_arg(reply.get(), iter)) return std::nullopt;
  std::vector<ActiveConnection> out;
  for (const auto& path : read_paths(iter)) {
    if (auto connection = read_active_connection(bus, path)) out.push_back(std::move(*connection));
  }
  return out;
}

}  // namespace velto::platform
