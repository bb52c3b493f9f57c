#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "korvan-logic/sampling/SamplingSummary.h"

namespace korvan {

// The archive of finished sampling runs: each is an audit-trail entry of the
// Sampling category whose parameter holds the run's record; the entry's row id
// is the run's identity.
class ISamplingArchive {
public:
    virtual ~ISamplingArchive() = default;
    // Stores the record; false (and logged) when it could not be stored.
    virtual bool AddSampling(const SamplingSummary& summary) = 0;
    // A run begins, with its record as it stands at its start. The record is
    // kept on disk until the run's record is added, so that a run cut off by
    // a crash or a power loss is archived as interrupted at the next start.
    // False when it could not be kept.
    virtual bool BeginRun(const SamplingSummary& summary)
    {
        (void)summary;
        return true;
    }
    // The record of the run under way as it stands now (volume drawn, the
    // time), replacing the one kept at its start; nothing when no run is under
    // way. False when it could not be kept.
    virtual bool KeepRunProgress(const SamplingSummary& summary)
    {
        (void)summary;
        return true;
    }
    // False once an audit-trail entry written since the run began was lost:
    // the run's trail is incomplete and it must not count as a success.
    virtual bool IsRunRecorded() { return true; }
    virtual std::size_t GetSamplingCount() = 0;
    // The record of that entry; empty when the entry is not a sampling run.
    virtual std::optional<SamplingSummary> GetSampling(std::size_t id) = 0;
    // Records in order of their entries, with their entry ids; a limit of 0
    // reads all. out is left as it was when the read fails.
    virtual bool GetSamplings(std::vector<SamplingSummary>& out, bool ascending, std::size_t limit,
                              std::size_t offset) = 0;
};

}  // namespace korvan
