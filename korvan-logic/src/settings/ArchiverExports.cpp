// The exports of the settings and of the local user list: each archive is
// written by the archiver's plan and recorded once it is written.

#include <string>
#include <utility>

#include "kesto-utils/Enums.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Archiver.h"

namespace korvan {

kesto::ErrorCode Archiver::RecordExport(kesto::ErrorCode result, const char* message)
{
    if (result != kesto::kNoError) {
        reportStore_->WriteCode(kErrorExportSettings);
        return result;
    }
    // The row is the record that the archive left the instrument: one the
    // trail refuses has the export fail, so that nothing is handed out.
    const report::EntryBatch batch(reportStore_.get());
    reportStore_->Write(report::IReportStore::kCategoryTechnical, message);
    if (const auto refused = reportStore_->CommitGathered()) {
        LOG(ERROR) << "The export's row was refused: " << *refused;
        return kErrorExportSettings;
    }
    return result;
}

kesto::ErrorCode Archiver::ExportSettings(const std::string& path)
{
    kesto::ErrorCode result = kErrorAddFile;
    ExportSettingsPlanned(path, true, [&result](kesto::ErrorCode code) { result = code; });
    return result;
}

void Archiver::ExportSettings(const std::string& path, Done done)
{
    ExportSettingsPlanned(path, false, std::move(done));
}

void Archiver::ExportSettingsPlanned(const std::string& path, bool writeInline, Done done)
{
    // Its own path and selection: a dump waiting for the head keeps its own.
    FilesToExport files;
    files.settings = files.versions = true;
    ExportPlanned(
        path, files, writeInline, false,
        [this, done = std::move(done)](kesto::ErrorCode result) {
            done(RecordExport(result, "Settings exported"));
        },
        true);
}

kesto::ErrorCode Archiver::ExportLocalUserList(const std::string& path)
{
    kesto::ErrorCode result = kErrorAddFile;
    ExportLocalUserListPlanned(path, true, [&result](kesto::ErrorCode code) { result = code; });
    return result;
}

void Archiver::ExportLocalUserList(const std::string& path, Done done)
{
    ExportLocalUserListPlanned(path, false, std::move(done));
}

void Archiver::ExportLocalUserListPlanned(const std::string& path, bool writeInline, Done done)
{
    if (!CurrentUserIs(static_cast<int>(kesto::UserType::kUserAdmin))) {
        LOG(ERROR) << "Only a user administrator may export the local user list";
        reportStore_->WriteCode(kErrorNotAllowed);
        done(kErrorNotAllowed);
        return;
    }
    FilesToExport files;
    files.versions = files.localUserList = true;
    ExportPlanned(path, files, writeInline, [this, done = std::move(done)](kesto::ErrorCode result) {
        done(RecordExport(result, "User list export"));
    });
}

}  // namespace korvan
