#pragma once
#include <QByteArray>
#include <QtGlobal>

namespace DFU {

// What is kept of one output stream of a child program: its first and its last bytes, and how many between them were
// left out, so that memory stays bounded whatever the child prints. dfu-util's own words are far shorter: a listing
// of a few units, an error message or the progress of a write fit in the head many times over.
class KeptOutput
{
public:
    // Standard output ends at its first NUL: nothing after it is part of the output.
    enum class Nul { ends_output, is_kept };

    static constexpr int head_bytes_default = 64 * 1024;
    static constexpr int tail_bytes_default = 64 * 1024;

    explicit KeptOutput(Nul nul, int head_bytes = head_bytes_default, int tail_bytes = tail_bytes_default);

    void append(const QByteArray& bytes);

    // The head; when bytes were left out, a line that says how many; the tail.
    QByteArray bytes() const;
    // Bytes of the output (up to its NUL) that bytes() does not hold.
    qint64 left_out() const;
    // Bytes of the output, up to its NUL.
    qint64 total() const { return received; }

private:
    Nul nul;
    int head_limit;
    int tail_limit;
    QByteArray head;
    // Holds up to twice the tail's size, so that it is cut down once per tail's worth of output, not per piece.
    QByteArray tail;
    qint64 received = 0;
    bool ended = false;
};

} // namespace DFU
