#include "cups/job_status.h"

#include <cups/ipp.h>

namespace halvex::cups {

JobState jobStateOf(int ippJobState)
{
    switch (ippJobState) {
    case IPP_JSTATE_PENDING: return JobState::pending;
    case IPP_JSTATE_HELD: return JobState::held;
    case IPP_JSTATE_PROCESSING: return JobState::processing;
    case IPP_JSTATE_STOPPED: return JobState::stopped;
    case IPP_JSTATE_CANCELED: return JobState::canceled;
    case IPP_JSTATE_ABORTED: return JobState::aborted;
    case IPP_JSTATE_COMPLETED: return JobState::completed;
    default: return JobState::unknown;
    }
}

} // namespace halvex::cups
