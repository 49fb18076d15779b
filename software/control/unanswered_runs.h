#pragma once
#include "dfu/run_failure.h"

// The runs of dfu-util in a row that were ended at their limit. One or two may be a unit busy restarting or a host
// under load; a few in a row are a unit, or a dfu-util, that has stopped answering. The count starts again once the
// unit has answered in full (the held unit answers a listing, a command has ended) or is gone.
class UnansweredRuns
{
public:
    // After this many in a row the worker tells that the unit does not answer, and gives up on reading it.
    static constexpr int to_give_up = 3;

    // Counts a run ended at its limit; true for such a run.
    bool count(DFU::RunFailure failure);
    void answered();
    bool given_up() const;
    int in_a_row() const;

private:
    int runs = 0;
};
