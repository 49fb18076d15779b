#include "control/unanswered_runs.h"

bool UnansweredRuns::count(DFU::RunFailure failure)
{
    if (failure != DFU::RunFailure::no_answer)
        return false;
    ++runs;
    return true;
}

void UnansweredRuns::answered()
{
    runs = 0;
}

bool UnansweredRuns::given_up() const
{
    return runs >= to_give_up;
}

int UnansweredRuns::in_a_row() const
{
    return runs;
}
