// The NetworkManager reader against a stand-in NetworkManager on a private
// message bus (a unix socket in a temporary folder).
#include "platform/network_manager.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "support/namespace_harness.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using Dict = std::map<std::string, std::string>;  // property -> string value

// Appends a variant holding one string-like value. Strings and object paths are both passed as a
// pointer to a char pointer, so the type code is all that differs; it also serves as the variant's
// one-letter signature.
void append_variant_text(DBusMessageIter* iter, int type, const std::string& text) {
  const char sig[2] = {static_cast<char>(type), 0};
  DBusMessageIter variant;
  const char* value = text.c_str();
  dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, sig, &variant);
  dbus_message_iter_append_basic(&variant, type, &value);
  dbus_message_iter_close_container(iter, &variant);
}

// The variant is declared with the full signature "ao", the array inside it with its element type
// "o". As the types are given up front, an empty list still makes a well-formed, empty array.
void append_variant_paths(DBusMessageIter* iter, const std::vector<std::string>& paths) {
  DBusMessageIter variant, array;
  dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "ao", &variant);
  dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "o", &array);
  for (const auto& p : paths) {
    const char* value = p.c_str();
    dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &value);
  }
  dbus_message_iter_close_container(&variant, &array);
  dbus_message_iter_close_container(iter, &variant);
}

// Writes one dictionary entry: the key, then whatever the callback appends. The callback gets the
// entry's iterator and must append exactly one value of the type the enclosing array declared,
// since a D-Bus entry is one key and one value.
template <class F>
void append_entry(DBusMessageIter* dict, const std::string& key, F&& value) {
  DBusMessageIter entry;
  const char* k = key.c_str();
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
  value(&entry);
  dbus_message_iter_close_container(dict, &entry);
}

// What the stand-in answers, by object path.
struct FakeObjects {
  // Paths in the order they are reported. One may be absent from actives; asking for it then gets
  // an error reply.
  std::vector<std::string> active;
  struct Active {
    std::string uuid;
    std::vector<std::string> devices;
    // Object path of the connection's settings, the key into profiles.
    std::string profile;
  };
  std::map<std::string, Active> actives;
  std::map<std::string, Dict> devices;                // path -> IpInterface / Interface
  std::map<std::string, std::map<std::string, Dict>> profiles;  // path -> group -> key -> s
};

// Answers D-Bus calls from a fixed set of objects on a thread of its own, so the code under test
// can block in the test's thread while it waits for replies. Check ready() before relying on it:
// if connecting, registering or taking the name fails, no thread runs.
class FakeNetworkManager {
 public:
  FakeNetworkManager(const std::string& address, FakeObjects objects)
      : objects_(std::move(objects)) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection belongs to this object alone, which is what permits the destructor to
    // close it; libdbus forbids closing a shared one.
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ && dbus_bus_register(connection_, &error) &&
        dbus_bus_request_name(connection_, "org.freedesktop.NetworkManager",
                              DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      ready_ = true;
    dbus_error_free(&error);
    // Started last, because registering and requesting the name wait for replies on the same
    // connection, and a serving thread could take those messages off the queue.
    if (ready_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeNetworkManager() {
    // The thread uses the connection, so it is told to stop and joined before the connection is
    // closed and released.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  bool ready() const { return ready_; }

 private:
  void serve() {
    // The 50 ms limit lets the loop notice stop_ when no traffic arrives. The call returns false
    // once the connection is lost, which ends the loop as well.
    while (!stop_ && dbus_connection_read_write(connection_, 50)) {
      // One read may bring in several messages, so the queue is emptied before waiting again. Each
      // popped message is owned here and must be released.
      while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
        // The bus also sends signals, such as the one for an acquired name; they expect no reply.
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(m);
        dbus_message_unref(m);
      }
    }
  }

  // Picks the reply by member name and object path, filling a prepared method return. The
  // interface named in the call is not compared.
  void answer(DBusMessage* m) {
    std::string path = dbus_message_get_path(m);
    std::string member = dbus_message_get_member(m);
    const char* a = nullptr;
    const char* b = nullptr;
    // Get passes an interface and a property name, which lands in b. Calls with fewer arguments
    // leave b null, so the branches that use it test it first. The strings belong to the message
    // and last as long as it does.
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_message_new_method_return(m);
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply, &iter);
    bool known = false;

    if (member == "Get" && path == "/org/freedesktop/NetworkManager" && b &&
        std::string(b) == "ActiveConnections") {
      append_variant_paths(&iter, objects_.active);
      known = true;
    } else if (member == "GetAll" && objects_.actives.contains(path)) {
      const auto& active = objects_.actives.at(path);
      DBusMessageIter dict;
      // GetAll returns a dictionary from property name to variant; D-Bus encodes that as an array
      // of "{sv}" entries.
      dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
      append_entry(&dict, "Id", [](DBusMessageIter* e) { append_variant_text(e, DBUS_TYPE_STRING, "x"); });
      append_entry(&dict, "Uuid", [&](DBusMessageIter* e) { append_variant_text(e, DBUS_TYPE_STRING, active.uuid); });
      append_entry(&dict, "Devices", [&](DBusMessageIter* e) { append_variant_paths(e, active.devices); });
      // Sent as an object path, not a plain string: the type is part of the message, and a reader
      // that checks it would see the difference.
      append_entry(&dict, "Connection", [&](DBusMessageIter* e) {
        append_variant_text(e, DBUS_TYPE_OBJECT_PATH, active.profile);
      });
      dbus_message_iter_close_container(&iter, &dict);
      known = true;
    } else if (member == "Get" && objects_.devices.contains(path) && b &&
               objects_.devices.at(path).contains(b)) {
      append_variant_text(&iter, DBUS_TYPE_STRING, objects_.devices.at(path).at(b));
      known = true;
    } else if (member == "GetSettings" && objects_.profiles.contains(path)) {
      // Settings are nested one level deeper: group name, then key, then variant. Each inner
      // dictionary is opened on its entry's iterator and closed before the next group starts.
      DBusMessageIter groups;
      dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sa{sv}}", &groups);
      for (const auto& [group, values] : objects_.profiles.at(path)) {
        append_entry(&groups, group, [&](DBusMessageIter* e) {
          DBusMessageIter dict;
          dbus_message_iter_open_container(e, DBUS_TYPE_ARRAY, "{sv}", &dict);
          for (const auto& [key, value] : values)
            append_entry(&dict, key, [&](DBusMessageIter* v) { append_variant_text(v, DBUS_TYPE_STRING, value); });
          dbus_message_iter_close_container(e, &dict);
        });
      }
      dbus_message_iter_close_container(&iter, &groups);
      known = true;
    }
    // Drops the empty method return and sends an error in its place. This is how an object that
    // vanished after being listed looks to the caller.
    if (!known) {
      dbus_message_unref(reply);
      reply = dbus_message_new_error(m, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
    }
    // Sending takes its own reference to the reply, so the local one is released right after.
    dbus_connection_send(connection_, reply, nullptr);
    dbus_message_unref(reply);
  }

  FakeObjects objects_;
  DBusConnection* connection_ = nullptr;
  bool ready_ = false;
  // Set by the destroying thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Registering sends a greeting to the bus and waits for its reply, so success means that the
// daemon is processing messages. Each probe closes its own connection, which allows repeated calls
// while waiting.
bool bus_answers(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* probe = dbus_connection_open_private(address.c_str(), &error);
  const bool answered = probe && dbus_bus_register(probe, &error);
  dbus_error_free(&error);
  if (probe) {
    dbus_connection_close(probe);
    dbus_connection_unref(probe);
  }
  return answered;
}

class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velto-bus-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    // With --nofork the daemon stays the very process started here, instead of moving to a
    // background child that bus_ would not hold. The --address option puts the socket in the
    // test's folder.
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--address=" + address_});
    // The socket file is made by bind(), before the daemon listens: only a
    // registration it answers says the bus is up. The limit only guards
    // against a daemon that never comes.
    ASSERT_TRUE(testing::wait_until([&] { return bus_answers(address_); }, std::chrono::milliseconds(120000)));
    // Makes the private bus take the place of the machine's system bus for code in this process
    // that looks it up.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The process object goes before the folder, since the daemon's socket lies in it.
    bus_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string address_;
  std::optional<testing::Process> bus_;
};

// Follows the whole chain of lookups: the active list, each connection's properties, its devices'
// interface names and its profile's settings.
TEST_F(PrivateBus, ReadsActiveConnectionsWithTheirInterfacesAndSharing) {
  FakeObjects objects;
  objects.active = {"/AC/1", "/AC/2", "/AC/3"};
  objects.actives["/AC/1"] = {"3c2c6a8e-0f6b-4a53-9a3b-2f4f7f0a1d11", {"/Dev/1"}, "/Settings/1"};
  objects.actives["/AC/2"] = {"9d0e4b7a-7c1d-4e0b-8a55-7e2b9c3d4f22", {"/Dev/2", "/Dev/3"}, "/Settings/2"};
  // /AC/3 is gone by the time it is read.
  objects.devices["/Dev/1"] = {{"IpInterface", ""}, {"Interface", "wlan0"}};
  // IpInterface wins when it has a value: ap0 over wlp3s0 here, and ppp0 over ttyUSB0 below. The
  // first device's is empty, so its Interface, wlan0, is used.
  objects.devices["/Dev/2"] = {{"IpInterface", "ap0"}, {"Interface", "wlp3s0"}};
  objects.devices["/Dev/3"] = {{"IpInterface", "ppp0"}, {"Interface", "ttyUSB0"}};
  objects.profiles["/Settings/1"] = {{"connection", {{"id", "home"}}}, {"ipv4", {{"method", "auto"}}}};
  // The ipv4 method "shared" is what marks a connection as shared; the first profile's "auto" does
  // not.
  objects.profiles["/Settings/2"] = {{"ipv4", {{"method", "shared"}}}, {"ipv6", {{"method", "ignore"}}}};
  FakeNetworkManager nm(address_, objects);
  ASSERT_TRUE(nm.ready());

  // However slowly the stand-in gets to answer, the reading is what is tested.
  auto connections = network_manager_active_connections(std::chrono::milliseconds(120000));
  ASSERT_TRUE(connections);
  // Three paths were listed and two rows come back: the one that answers with an error is skipped
  // and does not spoil the rest.
  ASSERT_EQ(connections->size(), 2u);
  EXPECT_EQ((*connections)[0].uuid, "3c2c6a8e-0f6b-4a53-9a3b-2f4f7f0a1d11");
  EXPECT_EQ((*connections)[0].interfaces, std::vector<std::string>{"wlan0"});
  EXPECT_FALSE((*connections)[0].shared);
  EXPECT_EQ((*connections)[1].uuid, "9d0e4b7a-7c1d-4e0b-8a55-7e2b9c3d4f22");
  EXPECT_EQ((*connections)[1].interfaces, (std::vector<std::string>{"ap0", "ppp0"}));
  EXPECT_TRUE((*connections)[1].shared);
}

TEST_F(PrivateBus, NoAnswerWithoutNetworkManagerOrWithoutABus) {
  // The bus is up but nobody owns the name. The result is nullopt, which differs from an empty
  // list of connections.
  EXPECT_EQ(network_manager_active_connections(std::chrono::milliseconds(2000)), std::nullopt);
  // No socket exists at this path, so here connecting itself fails, with the same result.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "nobody").string()).c_str(), 1);
  EXPECT_EQ(network_manager_active_connections(std::chrono::milliseconds(2000)), std::nullopt);
}

}  // namespace
}  // namespace velto::platform
