#include "state_directory.h"

#include "configurations.h"
#include "system.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace sim {

std::optional<fs::path> open_state_dir(const fs::path& configurations)
{
    const fs::path first_configuration = configurations / "upgradable";
    if (const std::optional<std::string> named = environment("VUNIT_STATE_DIR")) {
        const fs::path state = fs::u8path(*named).make_preferred();
        std::error_code error;
        if (fs::is_directory(state, error))
            return state;
        if (!configurations_are_there(configurations))
            return std::nullopt;
        if (!load_configuration(state, first_configuration)) {
            complain("cannot create the state directory " + state.u8string());
            return std::nullopt;
        }
        return state;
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
    if (created) {
        if (!configurations_are_there(configurations))
            return std::nullopt;
        if (!load_configuration(state, first_configuration)) {
            complain("cannot put the configuration \"upgradable\" into " + state.u8string());
            return std::nullopt;
        }
    }
    return state;
}

} // namespace sim
