#pragma once

// The state of one CUPS job as the CUPS layer reports it.

#include <QString>
#include <QStringList>

namespace halvex::cups {

// IPP job states (RFC 8011) plus unknown for anything else.
enum class JobState { pending, held, processing, stopped, canceled, aborted, completed, unknown };

// The state CUPS reports for a job ("job-state", an ipp_jstate_t) in our terms.
[[nodiscard]] JobState jobStateOf(int ippJobState);

// Completed, canceled or aborted: the job will not change any more.
[[nodiscard]] constexpr bool isFinal(JobState state)
{
    return state == JobState::completed || state == JobState::canceled || state == JobState::aborted;
}

struct JobStatus {
    JobState state = JobState::unknown;
    QStringList reasons;  // "job-state-reasons" keywords, in CUPS's order
    QString message;      // "job-state-message", empty when CUPS gave none
    QString title;        // "job-name", empty when CUPS gave none

    [[nodiscard]] bool isFinished() const { return isFinal(state); }
};

} // namespace halvex::cups
