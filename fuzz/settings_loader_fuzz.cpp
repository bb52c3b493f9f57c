// Settings files: any bytes as the values file load into the instrument's
// settings tree (keeping defaults where they do not fit), and the tree saves a
// file that loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kesto-utils/FileUtils.h"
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
    kesto::WriteToFile(values, kesto::Binary(data, data + size));
    kesto::WriteToFile(validation, std::string("{}"));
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
    if (!repository->SaveSettings()) {
        __builtin_trap();
    }
    // What was saved must load without a single failure.
    kesto::JsonFile reread(nullptr);
    if (reread.TryLoadJsonFromFile(values, true) != kesto::kNoError) {
        __builtin_trap();
    }
    return 0;
}
