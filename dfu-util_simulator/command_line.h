#pragma once
// The simulator's command line: the word that says which dfu-util command it stands in for, the choice of timing,
// and the arguments it hands on to dfu-util.
#include <string>
#include <vector>

namespace sim {

enum Exit { ok = 0, failed = 1, unknown_configuration = 2, usage = 64 };

// The whole run, given the arguments after the program's name; answers with the exit code
int run(const std::vector<std::string>& args);

} // namespace sim
