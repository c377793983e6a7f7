/*
 * Reports that there is no front end to load, as an error.
 */
#include "main/tray_desktop.hpp"

namespace velto::main {

Result<std::unique_ptr<TrayDesktop>> load_tray_desktop() { return fail("this build has no tray support"); }

}  // namespace velto::main
