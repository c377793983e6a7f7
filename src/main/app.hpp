// The whole life of the process on its main thread: log, runtime, start-up,
// then the tray or the headless wait.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace velto::main {

// `args` is the command line after the program's name. Returns the exit
// status of an orderly end.
Result<int> app_main(const std::vector<std::string>& args);

}  // namespace velto::main
