#include "korvan-logic/settings/SettingsConverter.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "kesto-settings/WaitingChanges.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"

namespace korvan {

namespace {

// The file an IJsonFile reads or last wrote, or empty while it has none.
std::string FileOf(kesto::IJsonFile& file)
{
    const std::string name = file.GetName();
    return name.empty() ? std::string() : file.GetPath() + "/" + name;
}

void RestrictToOwner(const std::string& file)
{
    struct stat status {};
    if (file.empty() || lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR) && chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0) {
        LOG(ERROR) << "Unable to restrict access to " << file << ": " << std::strerror(errno);
    }
}

void RemoveBackup(kesto::IJsonFile& file)
{
    const std::string backup = FileOf(file) + kesto::JsonFile::kBackupSuffix;
    if (backup != kesto::JsonFile::kBackupSuffix && unlink(backup.c_str()) != 0 && errno != ENOENT) {
        LOG(ERROR) << "Unable to remove " << backup << ": " << std::strerror(errno);
    }
}

}  // namespace

SettingsConverter::SettingsConverter(std::shared_ptr<kesto::IJsonFile> valuesFile,
                                     std::shared_ptr<kesto::IJsonFile> validationFile, Content content) :
    valuesFile_(std::move(valuesFile)),
    validationFile_(std::move(validationFile)),
    content_(content),
    serializer_(std::make_shared<kesto::JsonSettingsSerializer>(valuesFile_, validationFile_)),
    deserializer_(std::make_shared<kesto::JsonSettingsDeserializer>(valuesFile_, validationFile_))
{
    RestrictFileModes();
}

bool SettingsConverter::Serialize(kesto::SettingsBase& root)
{
    // Replaced files keep the mode of the file they replace: tighten it first.
    RestrictFileModes();
    const bool written = serializer_->Serialize(root);
    RestrictFileModes();
    if (content_ == Content::kSecret && written) {
        // Once the new secrets are durable, the backup of the values file only
        // keeps old secrets (a replaced passphrase or key) on the medium.
        if (valuesFile_->Flush()) {
            RemoveBackup(*valuesFile_);
        }
        // The twin's backup holds the approved secrets of changes that waited.
        if (!root.HasUnvalidatedChange()) {
            RemoveBackup(*validationFile_);
        }
    }
    return written;
}

kesto::ErrorCode SettingsConverter::Deserialize(kesto::SettingsBase& root)
{
    return deserializer_->Deserialize(root);
}

Json::Value SettingsConverter::ApprovedValuesTheValidationFileHolds() const
{
    // Against no values document, the validation document's waiting changes.
    return kesto::ApprovedValuesOfWaitingChanges(Json::Value(), validationFile_->GetJson()).value_or(Json::Value());
}

Json::Value& SettingsConverter::GetJson()
{
    return valuesFile_->GetJson();
}

void SettingsConverter::RestrictFileModes()
{
    if (content_ != Content::kSecret) {
        return;
    }
    for (kesto::IJsonFile* file : {valuesFile_.get(), validationFile_.get()}) {
        const std::string path = FileOf(*file);
        if (!path.empty()) {
            RestrictToOwner(path);
            RestrictToOwner(path + kesto::JsonFile::kBackupSuffix);
        }
    }
}

}  // namespace korvan
