#pragma once
// What every area's command table is written with: the binder and the two kinds by short name.
#include "commands/registry.hpp"

namespace lumora::commands {

inline constexpr auto Sync = CommandKind::Sync;
inline constexpr auto Async = CommandKind::Async;

} // namespace lumora::commands
