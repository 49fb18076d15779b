#include "configurations.h"

#include "holder.h"
#include "system.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace sim {

namespace {

// Written by make_configurations.sh into every unit it makes
const char* const unit_marker = ".simulated-unit";

// The virtual unit ignores entries whose names start with "."; so does a loading
bool is_hidden(const fs::path& entry)
{
    const std::string name = entry.filename().u8string();
    return name.empty() || name.front() == '.';
}

// The entries of a directory that are not hidden, in byte order of their names
std::vector<fs::path> entries(const fs::path& dir)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (!is_hidden(it->path()))
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A directory of this run's own beside the units, which a dfu-util run at the same moment does not take for a unit
std::optional<fs::path> make_staging(const fs::path& state)
{
    const std::string prefix = ".loading." + std::to_string(process_id()) + ".";
    for (int n = 0; n < 100; ++n) {
        const fs::path staging = state / fs::u8path(prefix + std::to_string(n));
        std::error_code error;
        if (fs::create_directory(staging, error))
            return staging;
        if (!is_there(staging))
            return std::nullopt;
    }
    return std::nullopt;
}

// Removes a simulated unit. A unit whose holder still has it goes once the holder has let go: it does when held-ms
// goes, and Windows removes a file that is open only when it is closed.
bool remove_unit(const fs::path& unit)
{
    std::error_code error;
    fs::remove(unit / "held-ms", error);
    // A holder looks at held-ms every 100 ms; three seconds is far beyond its answer on a loaded machine
    for (int tries = 0; tries < 100; ++tries) {
        fs::remove_all(unit, error);
        if (!is_there(unit))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

bool holds_a_hold(const fs::path& unit)
{
    std::error_code error;
    return is_simulated_unit(unit) && fs::is_regular_file(unit / "held-ms", error);
}

} // namespace

bool configurations_are_there(const fs::path& configurations)
{
    std::error_code error;
    if (fs::is_directory(configurations, error))
        return true;
    complain("the configurations are missing from " + configurations.parent_path().u8string() +
             "; install the tool again");
    return false;
}

std::vector<std::string> configuration_names(const fs::path& configurations)
{
    std::vector<std::string> names;
    for (const fs::path& entry : entries(configurations)) {
        std::error_code error;
        if (fs::is_directory(entry, error))
            names.push_back(entry.filename().u8string());
    }
    return names;
}

bool is_configuration(const fs::path& configurations, const std::string& name)
{
    if (name.empty() || name.front() == '.' || name.find_first_of("/\\:") != std::string::npos)
        return false;
    std::error_code error;
    return fs::is_directory(configurations / fs::u8path(name), error);
}

bool is_simulated_unit(const fs::path& path)
{
    return is_own_directory(path) && is_plain_file(path / unit_marker);
}

// The new units are assembled in a hidden directory and moved in afterwards, so that a dfu-util run at the same
// moment sees whole units. A unit that another program holds is held before it appears where the system lets a held
// directory move, so that no listing finds it free in between.
bool load_configuration(const fs::path& state, const fs::path& configuration)
{
    std::error_code error;
    fs::create_directories(state, error);
    const std::optional<fs::path> staging = make_staging(state);
    if (!staging)
        return false;
    const auto remove_staging = [&] {
        std::error_code ignored;
        fs::remove_all(*staging, ignored);
    };
    const auto give_up = [&] {
        remove_staging();
        return false;
    };
    // Entry by entry into the directory made above: a copy of the whole into a directory that exists fails on
    // Windows
    std::error_code copied;
    for (fs::directory_iterator it(configuration, error), end; !error && !copied && it != end; it.increment(error))
        fs::copy(it->path(), *staging / it->path().filename(), fs::copy_options::recursive, copied);
    if (error || copied) {
        complain("cannot copy " + configuration.u8string() + ": " + (error ? error : copied).message());
        return give_up();
    }
    const std::vector<fs::path> units = entries(*staging);
    for (const fs::path& unit : units) {
        const fs::path target = state / unit.filename();
        if (is_there(target) && !is_simulated_unit(target)) {
            complain(target.u8string() + " is not a unit the simulator made; it stays as it is");
            return give_up();
        }
    }
    for (const fs::path& entry : entries(state)) {
        if (is_simulated_unit(entry) && !remove_unit(entry))
            return give_up();
    }
    if (held_directory_can_move) {
        for (const fs::path& unit : units) {
            if (holds_a_hold(unit) && !hold_unit(unit, state / unit.filename()))
                return give_up();
        }
    }
    bool placed = true;
    for (const fs::path& unit : units) {
        fs::rename(unit, state / unit.filename(), error);
        placed = placed && !error;
    }
    remove_staging();
    if (!placed)
        return false;
    if (!held_directory_can_move) {
        for (const fs::path& unit : units) {
            const fs::path target = state / unit.filename();
            if (holds_a_hold(target) && !hold_unit(target, target))
                return false;
        }
    }
    return true;
}

} // namespace sim
