/*
 * Fills the head first and runs the rest through the tail, which sheds its oldest bytes; the count
 * received then tells how many are missing between them.
 */
#include "process/kept_output.h"

#include <algorithm>

namespace DFU {

KeptOutput::KeptOutput(Nul nul_, int head_bytes, int tail_bytes)
    : nul(nul_)
    , head_limit(std::max(head_bytes, 0))
    , tail_limit(std::max(tail_bytes, 0))
{ }

void KeptOutput::append(const QByteArray& bytes)
{
    if (ended || bytes.isEmpty())
        return;
    QByteArray piece = bytes;
    if (nul == Nul::ends_output) {
        const int at = piece.indexOf('\0');
        if (at >= 0) {
            piece.truncate(at);
            ended = true;
        }
    }
    // Counted after the cut at the NUL, so total() excludes it.
    received += piece.size();
    const int into_head = std::min(piece.size(), head_limit - head.size());
    if (into_head > 0)
        head += piece.left(into_head);
    if (into_head == piece.size())
        return;
    tail += into_head > 0 ? piece.mid(into_head) : piece;
    // With limits of 4 and 4, one piece of 14 bytes leaves 10 here, cut to 4; left_out() then
    // gives 6.
    if (tail.size() > 2 * tail_limit)
        tail = tail.right(tail_limit);
}

qint64 KeptOutput::left_out() const
{
    // Tail bytes beyond the limit count as left out, since bytes() trims them.
    return received - head.size() - std::min(tail.size(), tail_limit);
}

QByteArray KeptOutput::bytes() const
{
    const QByteArray kept_tail = tail.size() > tail_limit ? tail.right(tail_limit) : tail;
    const qint64 dropped = left_out();
    if (dropped == 0)
        return head + kept_tail;
    QByteArray text = head;
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += '\n';
    text += "[" + QByteArray::number(dropped) + " bytes left out]\n";
    return text + kept_tail;
}

} // namespace DFU
