#include "korvan-logic/settings/SettingsConverter.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include "kesto-settings/WaitingChanges.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/JsonText.h"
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

// Beside the validation file: its document as it was read while the values
// file was damaged, kept until the way back has written the values file.
constexpr const char* kReadWhileValuesDamagedSuffix = ".read-while-values-damaged";

void RemoveFile(const std::string& file)
{
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
        LOG(ERROR) << "Unable to remove " << file << ": " << std::strerror(errno);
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
    // Left by a way back that wrote the values file and was cut off before
    // removing it: the validation file it kept is no longer the one read.
    if (!valuesFile_->IsDamaged() && !KeptValidationFile().empty()) {
        RemoveFile(KeptValidationFile());
    }
}

std::string SettingsConverter::KeptValidationFile() const
{
    const std::string validation = FileOf(*validationFile_);
    return validation.empty() ? std::string() : validation + kReadWhileValuesDamagedSuffix;
}

bool SettingsConverter::KeepValidationFileAsRead()
{
    // A save over a values file found damaged rewrites the validation file
    // before the values file. Cut off between the two, the next start would
    // take what the cut save wrote (another backup's approved values, say)
    // for the approved values that were read: the document read first is
    // kept, once, until the values file is written.
    const std::string kept = KeptValidationFile();
    if (!valuesFile_->IsGivenUp() || validationFile_->IsDamaged() || kept.empty() || access(kept.c_str(), F_OK) == 0) {
        return true;
    }
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    if (!kesto::ReplaceFileDurably(kept, Json::writeString(compact, validationFile_->GetJson()))) {
        LOG(ERROR) << "Unable to keep the validation file as read beside it: " << kept;
        return false;
    }
    return true;
}

bool SettingsConverter::Serialize(kesto::SettingsBase& root)
{
    // Replaced files keep the mode of the file they replace: tighten it first.
    RestrictFileModes();
    if (content_ == Content::kPublic && !KeepValidationFileAsRead()) {
        return false;
    }
    const bool written = serializer_->Serialize(root);
    RestrictFileModes();
    if (content_ == Content::kPublic && written && !KeptValidationFile().empty()) {
        RemoveFile(KeptValidationFile());
    }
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
    // Against no values document, the validation document's waiting changes:
    // those of the document a cut-off way back kept, where one is kept.
    Json::Value kept;
    const std::string keptFile = KeptValidationFile();
    const auto text = keptFile.empty() || access(keptFile.c_str(), F_OK) != 0 ? std::nullopt
                                                                                : kesto::ReadFileToString(keptFile);
    const Json::Value& validation = text && kesto::ParseJsonText(*text, kept) ? kept : validationFile_->GetJson();
    return kesto::ApprovedValuesOfWaitingChanges(Json::Value(), validation).value_or(Json::Value());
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
