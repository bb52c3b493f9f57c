#include <exception>
#include <utility>

#include "kesto-settings/SettingsSerializer.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"

namespace kesto {

namespace {

// The waiting changes of two validation documents together; where both name a
// value, the newer one wins.
Json::Value MergeWaiting(const Json::Value& older, const Json::Value& newer)
{
    if (newer.isNull()) {
        return older;
    }
    if (older.isObject() && newer.isObject()) {
        Json::Value merged = older;
        for (const std::string& name : newer.getMemberNames()) {
            merged[name] = MergeWaiting(older[name], newer[name]);
        }
        return merged;
    }
    if (older.isArray() && newer.isArray()) {
        Json::Value merged = older;
        if (merged.size() < newer.size()) {
            merged.resize(newer.size());
        }
        for (Json::ArrayIndex i = 0; i < newer.size(); ++i) {
            merged[i] = MergeWaiting(older.isValidIndex(i) ? older[i] : Json::Value::nullSingleton(), newer[i]);
        }
        return merged;
    }
    return newer;
}

class SignalsOnAtExit {
public:
    explicit SignalsOnAtExit(SettingsBase& root) : root_(root) { root_.DisableSignals(); }
    ~SignalsOnAtExit() { root_.EnableSignals(); }
    SignalsOnAtExit(const SignalsOnAtExit&) = delete;
    SignalsOnAtExit& operator=(const SignalsOnAtExit&) = delete;

private:
    SettingsBase& root_;
};

}  // namespace

JsonSettingsSerializer::JsonSettingsSerializer(std::shared_ptr<IJsonFile> valuesFile) :
    JsonSettingsSerializer(std::move(valuesFile), nullptr)
{
}

JsonSettingsSerializer::JsonSettingsSerializer(std::shared_ptr<IJsonFile> valuesFile,
                                               std::shared_ptr<IJsonFile> validationFile) :
    valuesFile_(std::move(valuesFile)), validationFile_(std::move(validationFile))
{
}

bool JsonSettingsSerializer::Serialize(SettingsBase& root)
{
    Json::Value& values = valuesFile_->GetJson();
    values = Json::Value();
    root.ToJson(values);
    if (!validationFile_) {
        return valuesFile_->Write();
    }

    Json::Value waiting;
    root.ValidatedValueToJson(waiting);
    Json::Value& validation = validationFile_->GetJson();
    // Until the new values are on disk, the validation file keeps the changes that
    // waited before too: a value the old values file holds unapproved must never
    // lose its approved value on disk.
    Json::Value transition = MergeWaiting(validation, waiting);
    const bool final = transition == waiting;
    validation = std::move(transition);
    if (!validationFile_->Write() || !valuesFile_->Write()) {
        return false;
    }
    if (final) {
        return true;
    }
    validation = std::move(waiting);
    return validationFile_->Write();
}

Json::Value& JsonSettingsSerializer::GetJson()
{
    return valuesFile_->GetJson();
}

Json::Value& JsonSettingsSerializer::GetValidationJson()
{
    return validationFile_ ? validationFile_->GetJson() : valuesFile_->GetJson();
}

JsonSettingsDeserializer::JsonSettingsDeserializer(std::shared_ptr<IJsonFile> valuesFile,
                                                   IReportWriter* reportWriter) :
    JsonSettingsDeserializer(std::move(valuesFile), nullptr, reportWriter)
{
}

JsonSettingsDeserializer::JsonSettingsDeserializer(std::shared_ptr<IJsonFile> valuesFile,
                                                   std::shared_ptr<IJsonFile> validationFile,
                                                   IReportWriter* reportWriter) :
    valuesFile_(std::move(valuesFile)), validationFile_(std::move(validationFile)), reportWriter_(reportWriter)
{
}

ErrorCode JsonSettingsDeserializer::Deserialize(SettingsBase& root)
{
    SignalsOnAtExit signalsOn(root);
    bool loaded = true;
    if (validationFile_) {
        loaded = Load(*validationFile_, root, true);
    }
    loaded = Load(*valuesFile_, root, false) && loaded;
    return loaded ? kNoError : JsonFile::kErrorLoadFailed;
}

bool JsonSettingsDeserializer::Load(IJsonFile& file, SettingsBase& root, bool validated)
{
    try {
        if (validated) {
            root.ValidatedValueFromJson(file.GetJson());
        } else {
            root.FromJson(file.GetJson());
        }
        return true;
    } catch (const std::exception& error) {
        // Every other element has been loaded; the unreadable one keeps its value.
        const std::string name = file.GetName();
        LOG(ERROR) << "Exception while loading " << name;
        LOG(ERROR) << error.what();
        if (reportWriter_ != nullptr) {
            reportWriter_->WriteCodeWithParameter(JsonFile::kErrorLoadFailed, name);
        }
        return false;
    }
}

}  // namespace kesto
