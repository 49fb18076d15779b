#include "state_directory.h"

#include "configurations.h"
#include "system.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace sim {

namespace {

// A state directory made now begins with the configuration "upgradable"
std::optional<fs::path> first_units(const fs::path& state, const fs::path& configurations, const std::string& failure)
{
    if (!configurations_are_there(configurations))
        return std::nullopt;
    if (!load_configuration(state, configurations / "upgradable")) {
        complain(failure);
        return std::nullopt;
    }
    return state;
}

} // namespace

std::optional<fs::path> open_state_dir(const fs::path& configurations)
{
    if (const std::optional<std::string> named = environment("VUNIT_STATE_DIR")) {
        const fs::path state = fs::u8path(*named).make_preferred();
        std::error_code error;
        if (fs::is_directory(state, error))
            return state;
        return first_units(state, configurations, "cannot create the state directory " + state.u8string());
    }

    const fs::path state = default_state_dir();
    bool created = false;
    // Not made with its parents: the runtime directory is not ours to make. Losing a race to another run of the
    // simulator is fine; the checks below judge what is there.
    if (!is_there(state)) {
        created = make_private_directory(state);
        if (!created && !is_there(state)) {
            complain("cannot create the state directory " + state.u8string());
            return std::nullopt;
        }
    }
    const std::string refused = why_not_private(state);
    if (!refused.empty()) {
        complain(state.u8string() + " " + refused + ", or name a state directory in VUNIT_STATE_DIR");
        return std::nullopt;
    }
    if (created)
        return first_units(state, configurations,
                           "cannot put the configuration \"upgradable\" into " + state.u8string());
    return state;
}

} // namespace sim
