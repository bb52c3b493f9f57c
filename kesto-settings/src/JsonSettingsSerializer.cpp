#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "kesto-settings/SettingsSerializer.h"
#include "kesto-settings/WaitingChanges.h"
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

// Every save stamps the values document with a new generation and whether
// anything in it waits for approval; the validation document names the
// generations of values documents whose waiting changes it holds. A values file
// with waiting changes is only read together with a validation file made for it,
// so a lost, stale or replaced validation file never turns a waiting value into
// an approved one. Files without a generation (written before it was kept) load
// as they always did.
constexpr const char* kGenerationMember = "Generation";
constexpr const char* kChangesWaitingMember = "ChangesWaiting";
constexpr const char* kGenerationsMember = "Generations";
// Generations a validation document names; more are not read or written.
constexpr std::size_t kMaxGenerations = 16;
// Larger numbers are not generations this code wrote (and would lose precision
// in other JSON readers).
constexpr std::uint64_t kMaxGeneration = std::uint64_t{1} << 52U;

const Json::Value* Member(const Json::Value& document, const char* name)
{
    if (!document.isObject()) {
        return nullptr;
    }
    return document.find(name, name + std::char_traits<char>::length(name));
}

std::optional<std::uint64_t> ReadGeneration(const Json::Value& number)
{
    if (!number.isUInt64() || number.asUInt64() >= kMaxGeneration) {
        return std::nullopt;
    }
    return number.asUInt64();
}

struct ValuesStamp {
    // False for a document without a generation: written before generations
    // were kept, or no document at all.
    bool stamped = false;
    // Empty when the stamp is unreadable: then no validation file fits.
    std::optional<std::uint64_t> generation;
    bool changesWaiting = false;
};

ValuesStamp ReadValuesStamp(const Json::Value& values)
{
    ValuesStamp stamp;
    const Json::Value* generation = Member(values, kGenerationMember);
    if (generation == nullptr) {
        return stamp;
    }
    stamp.stamped = true;
    stamp.generation = ReadGeneration(*generation);
    const Json::Value* waiting = Member(values, kChangesWaitingMember);
    // Only a plain "nothing waits" is believed.
    stamp.changesWaiting = waiting == nullptr || !waiting->isBool() || waiting->asBool();
    return stamp;
}

// The values generations a validation document was written for. One without
// the member was written before generations were kept, for such a values file.
std::vector<std::uint64_t> ReadGenerations(const Json::Value& validation)
{
    const Json::Value* generations = Member(validation, kGenerationsMember);
    if (generations == nullptr) {
        return validation.isNull() ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{0};
    }
    std::vector<std::uint64_t> result;
    if (!generations->isArray()) {
        return result;
    }
    for (Json::ArrayIndex i = 0; i < generations->size() && i < kMaxGenerations; ++i) {
        if (const auto generation = ReadGeneration((*generations)[i])) {
            result.push_back(*generation);
        }
    }
    return result;
}

// The waiting changes of a validation document without its stamp.
Json::Value WaitingEntries(const Json::Value& validation)
{
    Json::Value entries = validation;
    if (entries.isObject()) {
        entries.removeMember(kGenerationsMember);
        if (entries.empty()) {
            entries = Json::Value();
        }
    }
    return entries;
}

// The newest kMaxGenerations of generations, in ascending order, without duplicates.
Json::Value GenerationsJson(std::vector<std::uint64_t> generations)
{
    std::sort(generations.begin(), generations.end());
    generations.erase(std::unique(generations.begin(), generations.end()), generations.end());
    if (generations.size() > kMaxGenerations) {
        generations.erase(generations.begin(), generations.end() - kMaxGenerations);
    }
    Json::Value json(Json::arrayValue);
    for (const std::uint64_t generation : generations) {
        json.append(Json::Value(static_cast<Json::UInt64>(generation)));
    }
    return json;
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

std::optional<Json::Value> ApprovedValuesOfWaitingChanges(const Json::Value& values, const Json::Value& validation)
{
    const ValuesStamp stamp = ReadValuesStamp(values);
    if (stamp.stamped && !stamp.changesWaiting) {
        // Every value of the document was approved when it was written.
        return Json::Value();
    }
    const std::vector<std::uint64_t> covered = ReadGenerations(validation);
    if (stamp.stamped &&
        (!stamp.generation || std::find(covered.begin(), covered.end(), *stamp.generation) == covered.end())) {
        return std::nullopt;
    }
    return WaitingEntries(validation);
}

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
    if (!validationFile_) {
        values = Json::Value();
        root.ToJson(values);
        return valuesFile_->Write();
    }

    Json::Value& validation = validationFile_->GetJson();
    // A validation document that does not hold the approved values of the
    // values file on disk (damaged and given up, or missing) keeps none of
    // them: the one written in its place covers the new values file alone,
    // never the one on disk, whose waiting values would then stand approved
    // should the new values not follow. So does one where neither file was
    // read (both given up, or none written yet).
    const bool validationHoldsApproved = !(values.isNull() && validation.isNull()) &&
                                         ApprovedValuesOfWaitingChanges(values, validation).has_value();
    // The generations the files on disk may carry: those of the last values
    // document and those its validation document still covers.
    std::vector<std::uint64_t> previous = ReadGenerations(validation);
    previous.push_back(ReadValuesStamp(values).generation.value_or(0));
    const std::uint64_t generation = *std::max_element(previous.begin(), previous.end()) + 1;

    Json::Value valuesBefore = std::move(values);
    values = Json::Value();
    root.ToJson(values);
    const bool stamped = values.isObject() || values.isNull();
    if (stamped) {
        values[kGenerationMember] = Json::Value(static_cast<Json::UInt64>(generation));
        values[kChangesWaitingMember] = root.HasUnvalidatedChange();
    }

    Json::Value waiting;
    root.ValidatedValueToJson(waiting);
    if (!validationHoldsApproved) {
        // The validation file written here names the new generation alone: it
        // covers no values file on the medium before the new one.
        if (stamped && waiting.isObject()) {
            waiting[kGenerationsMember] = GenerationsJson({generation});
        }
        Json::Value validationBefore = std::move(validation);
        validation = std::move(waiting);
        // The way back over a validation file found damaged: the values go
        // first, so that one cut short leaves the damaged file in place, the
        // start stopped on it and nothing approved (its approved values were
        // on no file before). Otherwise the validation file goes first: a
        // save whose validation file cannot be written leaves both files as
        // they were, and one cut short before the values follow approves
        // nothing.
        IJsonFile& first = validationFile_->IsGivenUp() ? *valuesFile_ : *validationFile_;
        IJsonFile& second = &first == valuesFile_.get() ? *validationFile_ : *valuesFile_;
        if (!first.Write()) {
            // The documents stay those of the files on the medium.
            values = std::move(valuesBefore);
            validation = std::move(validationBefore);
            return false;
        }
        return second.Write();
    }
    // Until the new values are on disk, the validation file keeps the changes that
    // waited before too: a value the old values file holds unapproved must never
    // lose its approved value on disk.
    Json::Value transition = MergeWaiting(WaitingEntries(validation), waiting);
    const bool final = transition == waiting;
    if (stamped && transition.isObject()) {
        previous.push_back(generation);
        transition[kGenerationsMember] = GenerationsJson(std::move(previous));
    }
    validation = std::move(transition);
    if (!validationFile_->Write() || !valuesFile_->Write()) {
        return false;
    }
    if (final) {
        return true;
    }
    if (stamped && waiting.isObject()) {
        waiting[kGenerationsMember] = GenerationsJson({generation});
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
        const auto approved = ApprovedValuesOfWaitingChanges(valuesFile_->GetJson(), validationFile_->GetJson());
        if (!approved) {
            loaded = false;
            WaitAgainstCurrentTree(root);
        } else if (!approved->isNull()) {
            loaded = Load(*validationFile_, root, true);
        }
    }
    loaded = Load(*valuesFile_, root, false) && loaded;
    return loaded ? kNoError : JsonFile::kErrorLoadFailed;
}

std::string JsonSettingsDeserializer::CheckValuesShape(const Json::Value& document, const std::string& tree)
{
    if (!document.isObject()) {
        return "not an object";
    }
    if (!document[tree].isObject()) {
        return "no object \"" + tree + "\"";
    }
    for (const std::string& name : document.getMemberNames()) {
        // The reason names no member of the file: a member's name may be anything.
        if (name != tree && name != kGenerationMember && name != kChangesWaitingMember) {
            return "a member beside \"" + tree + "\" that no save writes";
        }
    }
    return {};
}

void JsonSettingsDeserializer::WaitAgainstCurrentTree(SettingsBase& root)
{
    const std::string name = validationFile_->GetName().empty() ? valuesFile_->GetName() : validationFile_->GetName();
    LOG(ERROR) << "The approved values of the waiting settings changes are missing (" << name
               << "): every loaded setting that differs from the approved one waits for approval";
    if (reportWriter_ != nullptr) {
        reportWriter_->WriteCodeWithParameter(JsonFile::kErrorLoadFailed, name);
    }
    // A copy of the tree loads the values with approval on: what it then holds as
    // validated is the tree's present value of every setting the file changes.
    const std::shared_ptr<SettingsBase> probe = root.Clone();
    probe->DisableSignals();
    probe->EnableValidation();
    try {
        probe->FromJson(valuesFile_->GetJson());
    } catch (const std::exception&) {
        // Reported when the tree itself loads the values.
    }
    Json::Value approved;
    probe->ValidatedValueToJson(approved);
    try {
        root.ValidatedValueFromJson(approved);
    } catch (const std::exception& error) {
        LOG(ERROR) << error.what();
    }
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
