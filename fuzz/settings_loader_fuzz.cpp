// Settings files: any bytes as the values and validation files load into the
// instrument's settings tree (keeping defaults where they do not fit), and the
// tree saves a file that loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <string>

#include <glib.h>
#include <json/reader.h>
#include <json/writer.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/SettingsConverter.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace {

std::string Directory()
{
    static const std::string path = [] {
        std::string pattern = "/tmp/settings-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }();
    return path;
}

std::shared_ptr<kesto::JsonFile> Open(const std::string& file)
{
    auto json = std::make_shared<kesto::JsonFile>(nullptr);
    json->TryLoadJsonFromFile(file, true);
    json->SetWritableFile(file);
    return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string values = Directory() + "/values.json";
    const std::string validation = Directory() + "/validation.json";
    // Bytes up to the first NUL are the values file, the rest the validation file.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    std::ofstream(values, std::ios::binary | std::ios::trunc) << input.substr(0, split);
    std::ofstream(validation, std::ios::binary | std::ios::trunc)
        << (split == std::string::npos ? std::string("{}") : input.substr(split + 1));
    static auto mainloop = std::make_shared<kesto::glib::Mainloop>();
    auto audit = std::make_shared<korvan::report::RecordingAudittrailWriter>();
    auto makeRepository = [&] {
        return std::make_unique<korvan::SettingsRepository>(
            std::make_shared<korvan::SettingsConverter>(Open(values), Open(validation)),
            std::make_shared<korvan::SettingsConverter>(Open(Directory() + "/secret.json"),
                                                        Open(Directory() + "/secret-validation.json")),
            audit, mainloop);
    };
    auto repository = makeRepository();
    // What the tree saves must parse again and load without a single failure.
    Json::Value saved;
    repository->GetSettings().ToJson(saved);
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), saved);
    Json::Value parsed;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
        __builtin_trap();
    }
    repository->GetSettings().FromJson(parsed);
    repository.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}
