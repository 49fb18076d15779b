#pragma once
// The state directory, where the simulated units live: the caller's $VUNIT_STATE_DIR, or else a directory of the
// user's own.
#include <filesystem>
#include <optional>

namespace sim {

// The state directory named in VUNIT_STATE_DIR, the caller's choice, used as it is (made with the configuration
// "upgradable" when it does not exist); or else the default one, made private with "upgradable" the first time and
// refused afterwards unless it is still private. Nothing when it cannot be used (the user told why).
std::optional<std::filesystem::path> open_state_dir(const std::filesystem::path& configurations);

} // namespace sim
