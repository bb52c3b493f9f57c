#pragma once

#include <memory>

#include <json/value.h>

#include "kesto-settings/SettingsSerializer.h"
#include "kesto-utils/IJsonFile.h"

namespace korvan {

// Binds one settings tree to its values file and its "-validation" twin.
//
// A secret converter keeps both files (and their backups) readable by the owner
// only, and once no change of its tree waits for approval any more it removes
// the twin's backup, so an old secret stays on disk no longer than its change
// waits.
class SettingsConverter {
public:
    enum class Content { kPublic, kSecret };

    SettingsConverter(std::shared_ptr<kesto::IJsonFile> valuesFile, std::shared_ptr<kesto::IJsonFile> validationFile,
                      Content content = Content::kPublic);

    // True when both files were written.
    bool Serialize(kesto::SettingsBase& root);
    kesto::ErrorCode Deserialize(kesto::SettingsBase& root);
    // The values file's document as last written or loaded.
    Json::Value& GetJson();
    // The validation file was found damaged with its backup: the approved
    // values of the changes that waited could not be read.
    bool IsValidationFileDamaged() const { return validationFile_->IsDamaged(); }
    // The values file was found damaged with its backup: the approved values
    // of every setting that waited for nothing could not be read.
    bool IsValuesFileDamaged() const { return valuesFile_->IsDamaged(); }
    // The approved values the validation file holds for the changes that
    // waited, whatever values file it was written for (null when it holds
    // none): what is left of the approved side when the values file is lost.
    Json::Value ApprovedValuesTheValidationFileHolds() const;

private:
    void RestrictFileModes();
    // Where the validation file is kept as read while the values file was
    // damaged; empty while the validation file has no name.
    std::string KeptValidationFile() const;
    // Before a save over a values file found damaged; false when it could
    // not be kept, and nothing was written.
    bool KeepValidationFileAsRead();

    std::shared_ptr<kesto::IJsonFile> valuesFile_;
    std::shared_ptr<kesto::IJsonFile> validationFile_;
    Content content_;
    std::shared_ptr<kesto::ISettingsSerializer> serializer_;
    std::shared_ptr<kesto::ISettingsDeserializer> deserializer_;
};

}  // namespace korvan
