#include "main/app.hpp"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <utility>

#include "api/standing.hpp"
#include "auth/admin_sessions.hpp"
#include "config/settings_store.hpp"
#include "log/log.hpp"
#include "main/dashboard_opener.hpp"
#include "main/log_setup.hpp"
#include "main/run_mode.hpp"
#include "main/startup.hpp"
#include "main/tray_app.hpp"
#include "platform/folders.hpp"

namespace velto::main {
namespace {

std::optional<std::string> language_setting(const state::AppState& state) {
  auto settings = config::settings_view(state.config);
  if (!settings) return std::nullopt;
  return (*settings)->language;
}

// The endings of a session: Ctrl-C, a service manager's or a logout's
// SIGTERM, and the hang-up of a closed terminal.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

Result<int> run_tray_mode(ServerHandles handles, http::Runtime& runtime, boost::asio::io_context& signal_io,
                          boost::asio::signal_set& signals) {
  // The handles live here until "close" takes them; the hooks only look.
  auto held = std::make_shared<std::optional<ServerHandles>>(std::move(handles));
  std::uint16_t http_port = (*held)->state->http_port;
  TrayStart start;
  start.http_port = http_port;
  start.language = language_setting(*(*held)->state);
  start.hooks.language_setting = [held] {
    return *held ? language_setting(*(*held)->state) : std::nullopt;
  };
  start.hooks.open_dashboard = [](std::uint16_t port, bool settings_tab) { open_dashboard(port, settings_tab); };
  start.hooks.reset_admin_password = [held]() -> Result<void> {
    if (!*held) return fail("the servers have stopped");
    auto reset = auth::reset_admin_password((*held)->state->admin);
    if (reset) api::sessions_ended(*(*held)->state, std::nullopt);
    return reset;
  };
  start.hooks.shutdown = [held, &runtime] {
    if (!*held) return;
    ServerHandles taken = std::move(**held);
    held->reset();
    shutdown(std::move(taken), runtime);
  };
  // A signal ends the tray as its "Exit" does, on the loop's thread.
  std::thread waiter;
  start.endings = [&](std::function<void()> end) {
    signals.async_wait([end = std::move(end)](const boost::system::error_code& ec, int) {
      if (!ec) end();
    });
    waiter = std::thread([&signal_io] { signal_io.run(); });
  };
  auto ended = run_tray(std::move(start));
  signal_io.stop();
  if (waiter.joinable()) waiter.join();
  return ended;
}

}  // namespace

Result<int> app_main(const std::vector<std::string>& args) {
  auto folder = log_folder(platform::data_home());
  if (auto installed = install_file_log(folder); !installed) return std::unexpected(std::move(installed.error()));

  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) != 1) {
    return fail("failed to install the TLS cryptographic provider for the process");
  }

  std::vector<std::string_view> views(args.begin(), args.end());
  RunMode mode = run_mode(views);

  // Caught in every mode before anything is served, so that no ending
  // finds the default action, which would skip the last writes. A signal
  // during start-up waits in the set for the mode's wait.
  boost::asio::io_context signal_io;
  boost::asio::signal_set signals(signal_io);
  for (int each : ending_signals) {
    boost::system::error_code ec;
    signals.add(each, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("failed to wait for shutdown signal"));
  }

  http::raise_open_file_limit();
  std::optional<http::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("failed to create the asynchronous runtime"));
  }

  auto handles = start_server(*runtime, StartupOptions{args});
  if (!handles) return std::unexpected(std::move(handles.error()));

  if (!mode.headless) return run_tray_mode(std::move(*handles), *runtime, signal_io, signals);

  // "-p" runs until it is ended from outside, and that ending is clean too.
  open_dashboard(handles->state->http_port, false);
  boost::system::error_code wait_error;
  signals.async_wait([&](const boost::system::error_code& ec, int) { wait_error = ec; });
  signal_io.run();
  if (wait_error) return std::unexpected(Error(wait_error.message()).context("failed to wait for shutdown signal"));
  shutdown(std::move(*handles), *runtime);
  runtime.reset();
  return 0;
}

}  // namespace velto::main
