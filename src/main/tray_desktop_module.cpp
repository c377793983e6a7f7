#include <dlfcn.h>

#include <system_error>

#include "main/tray_desktop.hpp"

namespace velto::main {

Result<std::unique_ptr<TrayDesktop>> load_tray_desktop() {
  // The module is built beside the executable.
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(Error(error.message()).context("failed to find the program's folder"));
  std::filesystem::path module = program.parent_path() / VELTO_TRAY_MODULE;
  // Never closed: the desktop's code runs until the process ends.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(::dlerror());
  auto make = reinterpret_cast<NewTrayDesktop>(::dlsym(handle, new_tray_desktop_symbol));
  if (!make) return fail(::dlerror());
  return std::unique_ptr<TrayDesktop>(make());
}

}  // namespace velto::main
