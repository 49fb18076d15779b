#pragma once
// The named configurations beside the program, each a complete set of unit directories for the virtual unit, and
// their loading into a state directory.
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

// The configurations are made by the build (make_configurations.sh); says so when they are missing
bool configurations_are_there(const std::filesystem::path& configurations);

// The names of the configurations, in byte order
std::vector<std::string> configuration_names(const std::filesystem::path& configurations);

// Whether the name is one of the configurations (never a path, nor a hidden entry)
bool is_configuration(const std::filesystem::path& configurations, const std::string& name);

// A unit directory the simulator made: a directory of the user's (not a link) holding the marker as a plain file.
// Nothing else in a state directory is ever deleted or replaced.
bool is_simulated_unit(const std::filesystem::path& path);

// Puts the units of the configuration into the state directory, made if missing, in place of the simulated units
// there; whatever else the directory holds stays. A unit whose name is taken by something else stops the loading
// before anything has changed.
bool load_configuration(const std::filesystem::path& state, const std::filesystem::path& configuration);

} // namespace sim
