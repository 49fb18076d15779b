#pragma once

#include <QProcessEnvironment>

namespace DFU {

// The environment a child of the tool runs with: the tool's own, without the variables that make the system's loader
// load a library the tool did not choose (LD_LIBRARY_PATH, whose empty element is the current directory,
// LD_PRELOAD, LD_AUDIT, and their counterparts on macOS): dfu-util takes its libusb from the working directory
// alone. Tests and benchmarks give dfu-util the virtual unit in place of libusb, or a hook, by name:
// QUORVEL_CHILD_LD_LIBRARY_PATH and QUORVEL_CHILD_LD_PRELOAD become the child's LD_LIBRARY_PATH and LD_PRELOAD when
// every element is an absolute path (a relative or empty one would name what lies in some current directory).
QProcessEnvironment child_environment(const QProcessEnvironment& inherited);

} // namespace DFU
