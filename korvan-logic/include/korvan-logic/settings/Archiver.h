#pragma once

#include <memory>

#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IReportWriter.h"

namespace korvan {

class FileRepository;
class IFileRepository;
class IJsonFileFactory;
class ISamplingArchive;
class Settings;
class VersionInfo;
namespace gas {
class SimpleHeadController;
}
namespace settings {
class DeviceKeys;
}
namespace user {
class LoginService;
class UserManager;
}  // namespace user

// Backups, restores, service dumps and user-list imports. Stand-in until the
// archiver is built: keeps its collaborators and the slot called when a dump or
// export ends; it starts no work.
class Archiver {
public:
    Archiver(std::shared_ptr<Settings> settings, std::shared_ptr<VersionInfo> versionInfo,
             std::shared_ptr<kesto::IReportWriter> reportStore, std::shared_ptr<settings::DeviceKeys> deviceKeys,
             std::shared_ptr<ISamplingArchive> samplingArchive, std::shared_ptr<IJsonFileFactory> jsonFileFactory,
             std::shared_ptr<IFileRepository> fileRepository, std::shared_ptr<user::LoginService> loginService,
             std::shared_ptr<user::UserManager> userManager, std::shared_ptr<gas::SimpleHeadController> headController) :
        settings_(std::move(settings)),
        versionInfo_(std::move(versionInfo)),
        reportStore_(std::move(reportStore)),
        deviceKeys_(std::move(deviceKeys)),
        samplingArchive_(std::move(samplingArchive)),
        jsonFileFactory_(std::move(jsonFileFactory)),
        fileRepository_(std::move(fileRepository)),
        loginService_(std::move(loginService)),
        userManager_(std::move(userManager)),
        headController_(std::move(headController))
    {
    }

    void SetFinishedCallback(sigc::slot<void(kesto::ErrorCode)> slot) { finished_ = std::move(slot); }
    const sigc::slot<void(kesto::ErrorCode)>& GetFinishedCallback() const { return finished_; }

private:
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<VersionInfo> versionInfo_;
    std::shared_ptr<kesto::IReportWriter> reportStore_;
    std::shared_ptr<settings::DeviceKeys> deviceKeys_;
    std::shared_ptr<ISamplingArchive> samplingArchive_;
    std::shared_ptr<IJsonFileFactory> jsonFileFactory_;
    std::shared_ptr<IFileRepository> fileRepository_;
    std::shared_ptr<user::LoginService> loginService_;
    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<gas::SimpleHeadController> headController_;
    sigc::slot<void(kesto::ErrorCode)> finished_;
};

}  // namespace korvan
