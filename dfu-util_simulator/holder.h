#pragma once
// A unit in use by another program, as a second tool or a terminal running dfu-util would have it: the virtual unit's
// claim is an exclusive lock on <unit>/.claim, so a process that holds that lock is, to every dfu-util run, such a
// program. The holder is this program started again with a hidden word; held-ms in the unit's directory says how long
// it holds the unit.
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

// The hidden word by which the program starts the holder of a unit
extern const char* const hold_word;

// Starts the holder of the unit that is at now and will be at later (the same place when it does not move), and
// returns once the unit is held: for held-ms milliseconds from now, or until held-ms is removed. The holder then
// removes held-ms and ends, so that held-ms is there exactly while the unit is held.
bool hold_unit(const std::filesystem::path& now, const std::filesystem::path& later);

// The holder's own run, given the arguments after the hidden word
int hold_here(const std::vector<std::string>& args);

} // namespace sim
