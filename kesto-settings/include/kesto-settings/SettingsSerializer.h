#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "kesto-settings/SettingsBase.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IReportWriter.h"

namespace kesto {

// Saves a settings tree into a values file (every current value) and a validation
// file (the approved value of every change still waiting for approval; JSON null
// when nothing waits). With a validation file, the values document also carries
// "Generation" (one more at every save) and "ChangesWaiting", and the validation
// document "Generations", the values generations it was written for; a values
// file with waiting changes loads its approved values only from a validation
// file written for its generation.
class ISettingsSerializer {
public:
    virtual ~ISettingsSerializer() = default;
    virtual bool Serialize(SettingsBase& root) = 0;
};

// Loads a settings tree from the two files of ISettingsSerializer.
class ISettingsDeserializer {
public:
    virtual ~ISettingsDeserializer() = default;
    // kNoError, or JsonFile::kErrorLoadFailed when a member of a file could not be
    // read; that element keeps its value and everything else is loaded.
    virtual ErrorCode Deserialize(SettingsBase& root) = 0;
};

// Without a validation file, waiting changes are neither saved nor loaded.
class JsonSettingsSerializer : public ISettingsSerializer {
public:
    explicit JsonSettingsSerializer(std::shared_ptr<IJsonFile> valuesFile);
    JsonSettingsSerializer(std::shared_ptr<IJsonFile> valuesFile, std::shared_ptr<IJsonFile> validationFile);

    // True when both files were written. The files on disk never pair a value
    // with a validation file that lacks its waiting change: the validation file
    // is written first, holding the waiting changes of the old and the new
    // state, then the values file, then (when it differs) the new validation file.
    bool Serialize(SettingsBase& root) override;

    Json::Value& GetJson();
    // The validation file's document, or the values file's without one.
    Json::Value& GetValidationJson();

private:
    std::shared_ptr<IJsonFile> valuesFile_;
    std::shared_ptr<IJsonFile> validationFile_;
};

class JsonSettingsDeserializer : public ISettingsDeserializer {
public:
    // reportWriter, when given, receives kErrorLoadFailed with the file's name
    // for each file with an unreadable member.
    explicit JsonSettingsDeserializer(std::shared_ptr<IJsonFile> valuesFile, IReportWriter* reportWriter = nullptr);
    JsonSettingsDeserializer(std::shared_ptr<IJsonFile> valuesFile, std::shared_ptr<IJsonFile> validationFile,
                             IReportWriter* reportWriter = nullptr);

    // Loads the validated values first, then the current values, with the tree's
    // change signals off; they are on again afterwards, whatever happened.
    ErrorCode Deserialize(SettingsBase& root) override;

    // Why a document is no values file of the named tree, empty when it is one:
    // one object holding the tree's object, beside it only the save stamps.
    static std::string CheckValuesShape(const Json::Value& document, const std::string& tree);

private:
    bool Load(IJsonFile& file, SettingsBase& root, bool validated);
    // For a values file whose validation file is missing or made for another
    // values file: every value the file changes waits, against the tree's value.
    void WaitAgainstCurrentTree(SettingsBase& root);

    std::shared_ptr<IJsonFile> valuesFile_;
    std::shared_ptr<IJsonFile> validationFile_;
    IReportWriter* reportWriter_;
};

}  // namespace kesto
