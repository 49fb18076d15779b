#pragma once
// What the simulator needs of the operating system where POSIX and Windows differ: its own place, the environment,
// its messages, the kinds of directory entries, the default state directory and its privacy, the lock that claims a
// unit, the program that holds a busy unit, and the run of dfu-util. system_posix.cpp and system_windows.cpp each give
// all of it, and each holds the program's entry point, which hands the arguments on in UTF-8.
//
// Text is UTF-8 throughout (on POSIX, the system's bytes as they are); paths are made from it with u8path and told
// with u8string.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef SIMULATOR_NAME
#error "SIMULATOR_NAME must give the name by which the tool starts the simulator"
#endif

namespace sim {

// The program's own file, found from the system rather than from how it was called
std::filesystem::path own_program();

// A variable of the environment; an empty one counts as not set
std::optional<std::string> environment(const std::string& name);
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

// One line to standard error, after the name the tool starts the simulator by
void complain(const std::string& text);
// One line to standard output
void print_line(const std::string& text);

// Entries as they are, links not followed
bool is_there(const std::filesystem::path& path);
bool is_link(const std::filesystem::path& path);
// A directory, not a link, of the user's own
bool is_own_directory(const std::filesystem::path& path);
// A plain file, not a link
bool is_plain_file(const std::filesystem::path& path);

long process_id();

// Where the units live when the caller names no state directory, in a place of the user's own
std::filesystem::path default_state_dir();
// Makes the directory that nobody but the user may enter; false when it cannot be made
bool make_private_directory(const std::filesystem::path& path);
// Why the default state directory must not be used (another user could have put there what the virtual unit would
// write through, or a loading would delete in the user's name); empty when it may
std::string why_not_private(const std::filesystem::path& path);

// Takes the exclusive lock on the file, made if missing, that the virtual unit's claim of a unit is: held until this
// process ends
bool lock_for_good(const std::filesystem::path& file);
// Whether a directory can be moved while a file in it is held open. Where it can, a busy unit is held before it
// appears; elsewhere (Windows) it is held once in its place, before the loading returns.
extern const bool held_directory_can_move;
// Starts this program again with the arguments and one more, a token by which the new process tells that it is
// ready; returns once it is (true) or has ended without (false). The new process stands for another program: it has
// none of this one's standard streams and outlives it.
bool start_holder(const std::vector<std::string>& args);
void holder_is_ready(const std::string& token);

// Lets dfu-util, in the directory, load the virtual unit there before any libusb the caller's environment names
void put_unit_library_first(const std::filesystem::path& directory);
// The state directory as the virtual unit inside dfu-util takes it from the environment; nothing (the user told why)
// when it cannot take it
std::optional<std::string> state_dir_for_dfu_util(const std::filesystem::path& state);
// Runs dfu-util with the arguments and answers with its exit code; on POSIX the run takes this process's place
int run_dfu_util(const std::filesystem::path& program, const std::vector<std::string>& args);

} // namespace sim
