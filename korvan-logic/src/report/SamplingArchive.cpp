#include <limits>

#include "kesto-utils/Log.h"
#include "korvan-logic/report/ReportStore.h"

namespace korvan::report {

namespace {

constexpr const char* kSamplingMessage = "Sampling result";

}  // namespace

IReportStore::Filter ReportStore::SamplingFilter()
{
    Filter filter;
    filter.from = std::numeric_limits<kesto::DateTime>::min();
    filter.to = std::numeric_limits<kesto::DateTime>::max();
    filter.categories = 1U << kCategorySampling;
    filter.userTypes = ~std::uint64_t{0};
    filter.parameterType = static_cast<int>(ParameterType::kSampling);
    return filter;
}

bool ReportStore::AddSampling(const SamplingSummary& summary)
{
    return WriteEntry(kCategorySampling, kSamplingMessage, ParameterType::kSampling, summary.ToJsonString());
}

std::size_t ReportStore::GetSamplingCount()
{
    return GetEntryCount(SamplingFilter());
}

// Only a sampling entry holds a record; any other entry gives none rather
// than a record of defaults.
std::optional<SamplingSummary> ReportStore::GetSampling(std::size_t id)
{
    const auto entry = GetEntry(id);
    if (!entry || entry->category != kCategorySampling ||
        entry->parameterType != static_cast<int>(ParameterType::kSampling)) {
        return std::nullopt;
    }
    SamplingSummary summary(entry->parameter);
    summary.entryId = static_cast<int>(entry->id);
    return summary;
}

bool ReportStore::GetSamplings(std::vector<SamplingSummary>& out, bool ascending, std::size_t limit,
                               std::size_t offset)
{
    std::vector<Entry> entries;
    if (!GetEntries(SamplingFilter(), entries, ascending, limit, offset)) {
        return false;
    }
    out.clear();
    for (const auto& entry : entries) {
        out.emplace_back(entry.parameter);
        out.back().entryId = static_cast<int>(entry.id);
    }
    return true;
}

}  // namespace korvan::report
