#include "kesto-utils/FileSystemSync.h"

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace kesto {

FileSystemSync::FileSystemSync(IReportWriter* reportWriter, std::shared_ptr<IMainloop> mainloop) :
    reportWriter_(reportWriter), mainloop_(std::move(mainloop))
{
}

void FileSystemSync::RequestSync()
{
    requested_ = true;
    if (pending_) {
        return;
    }
    pending_ = true;
    // The task is a member: it ends with this object.
    timeout_ = mainloop_->CreateTimerTask(
        [this] {
            pending_ = false;
            if (requested_) {
                ForceSync();
            }
            return false;
        },
        delay_);
}

void FileSystemSync::ForceSync()
{
    requested_ = false;
    if (SystemCommandHelper::Exec("sync") == 0) {
        reportWriter_->Write(IReportWriter::kCategoryTechnical, "Synchronized the files to disk");
        LOG(TRACE) << "File systems sync successful";
        return;
    }
    LOG(ERROR) << "Unable to sync file systems";
    reportWriter_->WriteCode(kErrorSyncFailed);
    if (errorCallback_) {
        errorCallback_(kErrorSyncFailed);
    }
}

}  // namespace kesto
