#pragma once

#include <QString>

// What the POSIX files of the working directory share (working_directory_posix.cpp makes and holds it,
// held_files_posix.cpp reads and writes its files, stale_directories_posix.cpp sweeps those left behind).
namespace Files::posix {

// The descriptor held on the working directory as it was made; -1 while there is none.
int held_fd();
// What the system says of an errno value.
QString error_text(int error);

} // namespace Files::posix
