#pragma once
#include <QString>

namespace DFU {
namespace dfu_util {

// What the embedded dfu-util prints for -V.
extern const QString expected_output_of_execution_test;
// The line the embedded dfu-util prints once a download has gone through to its end.
extern const QString download_done_line;
// The output holds that line as a line of its own.
bool says_download_done(const QString& output);

QString basename();
// The extracted dfu-util in the working directory.
QString full_path();
// Runs "version" and compares its output with the expected banner.
bool execution_test();

// The rule that grants the logged-in user access to the bootloader.
extern const QString udev_rule_name;

} // namespace dfu_util
} // namespace DFU
