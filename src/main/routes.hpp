// Every handler the system has, bound into the one route table.
#pragma once

#include <memory>

#include "http/router.hpp"
#include "state/app_state.hpp"

namespace velto::main {

http::Router build_router(const std::shared_ptr<state::AppState>& state);

}  // namespace velto::main
