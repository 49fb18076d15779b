#include "command_line.h"

#include "configurations.h"
#include "holder.h"
#include "state_directory.h"
#include "system.h"

#include <algorithm>
#include <optional>
#include <system_error>

#ifndef DFU_UTIL_NAME
#error "DFU_UTIL_NAME must name the simulator's dfu-util beside it"
#endif

namespace fs = std::filesystem;

namespace sim {

namespace {

// The words that run dfu-util with the arguments that follow; none at all does too
bool runs_dfu_util(const std::string& word)
{
    static const char* const words[] = {"", "version", "list", "upload_OTP", "upload_FW", "download_FW"};
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

std::string joined(const std::vector<std::string>& names)
{
    std::string line;
    for (const std::string& name : names)
        line += " " + name;
    return line;
}

// --fast-progress makes every unit answer at once. Without it the caller's VUNIT_TIMING holds if set; otherwise the
// state directory's "timing" file; otherwise the times of the real part (a full image takes seconds), which is what
// the tool sees with a unit on the desk.
void choose_timing(bool fast, const std::optional<fs::path>& state)
{
    std::error_code error;
    if (fast)
        set_environment("VUNIT_TIMING", "fast");
    else if (!environment("VUNIT_TIMING") && !(state && fs::is_regular_file(*state / "timing", error)))
        set_environment("VUNIT_TIMING", "realistic");
}

int setup_prepared_config(const fs::path& configurations, const fs::path& state, const std::vector<std::string>& rest)
{
    if (rest.size() != 1) {
        complain("setup_prepared_config takes one configuration name");
        return usage;
    }
    if (!configurations_are_there(configurations))
        return failed;
    const std::string& name = rest.front();
    if (!is_configuration(configurations, name)) {
        complain("unknown configuration \"" + name + "\"; known are:" + joined(configuration_names(configurations)));
        return unknown_configuration;
    }
    if (!load_configuration(state, configurations / fs::u8path(name))) {
        complain("cannot load configuration \"" + name + "\" into " + state.u8string());
        return failed;
    }
    return ok;
}

int list_prepared_configs(const fs::path& configurations)
{
    if (!configurations_are_there(configurations))
        return failed;
    for (const std::string& name : configuration_names(configurations))
        print_line(name);
    return ok;
}

} // namespace

int run(const std::vector<std::string>& args)
{
    if (!args.empty() && args.front() == hold_word)
        return hold_here({args.begin() + 1, args.end()});

    // Both options are taken out wherever they stand; the rest goes to dfu-util as it is
    std::string word;
    bool fast = false;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dfu-util-command") {
            if (i + 1 >= args.size()) {
                complain("--dfu-util-command needs a word");
                return usage;
            }
            word = args[++i];
        } else if (args[i] == "--fast-progress") {
            fast = true;
        } else {
            rest.push_back(args[i]);
        }
    }

    const fs::path self = own_program().parent_path();
    const fs::path configurations = self / "configurations";
    // The banner and the names of the configurations need no units
    std::optional<fs::path> state;
    if (word == "version" || word == "list_prepared_configs") {
        if (const std::optional<std::string> named = environment("VUNIT_STATE_DIR"))
            state = fs::u8path(*named);
    } else {
        state = open_state_dir(configurations);
        if (!state)
            return failed;
    }

    if (word == "setup_prepared_config")
        return setup_prepared_config(configurations, *state, rest);
    if (word == "list_prepared_configs")
        return list_prepared_configs(configurations);
    if (!runs_dfu_util(word)) {
        complain("unknown dfu-util command \"" + word + "\"");
        return usage;
    }
    if (word == "version" && rest.empty())
        rest.push_back("-V");

    choose_timing(fast, state);
    put_unit_library_first(self);
    if (state) {
        const std::optional<std::string> carried = state_dir_for_dfu_util(*state);
        if (!carried)
            return failed;
        set_environment("VUNIT_STATE_DIR", *carried);
    } else {
        unset_environment("VUNIT_STATE_DIR");
    }
    return run_dfu_util(self / DFU_UTIL_NAME, rest);
}

} // namespace sim
