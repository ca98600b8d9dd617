#pragma once

// The state of one CUPS job as the CUPS layer reports it.

#include <QString>
#include <QStringList>

namespace halvex::cups {

// IPP job states (RFC 8011) plus unknown for anything else.
enum class JobState { pending, held, processing, stopped, canceled, aborted, completed, unknown };

struct JobStatus {
    JobState state = JobState::unknown;
    QStringList reasons;  // "job-state-reasons" keywords, in CUPS's order
    QString message;      // "job-state-message", empty when CUPS gave none

    // Completed, canceled or aborted: the job will not change any more.
    [[nodiscard]] bool isFinished() const
    {
        return state == JobState::completed || state == JobState::canceled || state == JobState::aborted;
    }
};

} // namespace halvex::cups
