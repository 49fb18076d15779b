#pragma once
#include <QByteArray>

namespace DFU {

// Follows the progress bars that dfu-util draws on its standard output while
// it erases, writes or reads flash. Each bar is redrawn after a carriage
// return, "\rErase   \t[========      ]  33%        32768 bytes", and ends
// with "\n<name> done.\n". The erase and the write of one download make one
// run: the erase fills the first half, the write the second (a dfu-util that
// erases as it writes shows the write alone, over the whole run).
class ProgressReader
{
public:
    // Takes the next piece of standard output, cut anywhere; returns the new
    // percentage of the run when it has risen, otherwise -1. It stays below
    // 100 while the program runs: the unit has yet to leave DFU mode, or the
    // file read back has yet to be checked.
    int read(const QByteArray& output);

    // 100 when a run that showed progress has ended with code 0, else -1.
    int at_end(int code) const;

    static constexpr int most_while_running = 99;

private:
    void take_bar(const QByteArray& bar);

    QByteArray pending; // the start of a bar not yet drawn in full
    bool erase_seen = false;
    int percent = -1;
};

} // namespace DFU
