#include "main/app.hpp"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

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

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::optional<std::string> language_setting(const state::AppState& state) {
  auto settings = config::settings_view(state.config);
  if (!settings) return std::nullopt;
  return (*settings)->language;
}

Result<int> run_tray_mode(ServerHandles handles) {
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
  start.hooks.shutdown = [held] {
    if (!*held) return;
    ServerHandles taken = std::move(**held);
    held->reset();
    shutdown(std::move(taken));
  };
  return run_tray(std::move(start));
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

  // Headless: catch Ctrl-C (and SIGTERM, which systemd and logout send)
  // before anything is served, so that no signal finds the default action.
  boost::asio::io_context signal_io;
  std::optional<boost::asio::signal_set> signals;
  if (mode.headless && !mode.persistent) {
    boost::system::error_code ec;
    signals.emplace(signal_io);
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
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

  if (!mode.headless) return run_tray_mode(std::move(*handles));

  open_dashboard(handles->state->http_port, false);
  if (mode.persistent) wait_forever();

  boost::system::error_code wait_error;
  signals->async_wait([&](const boost::system::error_code& ec, int) { wait_error = ec; });
  signal_io.run();
  if (wait_error) return std::unexpected(Error(wait_error.message()).context("failed to wait for shutdown signal"));
  shutdown(std::move(*handles));
  runtime.reset();
  return 0;
}

}  // namespace velto::main
