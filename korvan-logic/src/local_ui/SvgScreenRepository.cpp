/*
 * Builds screen handlers by name from an SVG picture and a JSON touch map, and keeps each in a
 * cache, so later requests for a name get the same object. Files are looked up and the touch map
 * is read only on a cache miss. When the language setting changes, the cached handlers are
 * unloaded but not removed, so pointers that callers already hold stay the ones in use.
 */
#include "korvan-logic/local_ui/SvgScreenRepository.h"

#include <fstream>
#include <typeinfo>

#include <json/json.h>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::local_ui {

SvgScreenRepository::SvgScreenRepository(std::shared_ptr<IFileLocator> locator, std::shared_ptr<Screen> screen,
                                         std::shared_ptr<SettingsRepository> settings) :
    locator_(std::move(locator)),
    screen_(std::move(screen))
{
    auto* language = settings->FindSetting<kesto::SettingsValue<std::string>>("Language");
    if (language == nullptr) {
        throw std::bad_cast();
    }
    // The lambda holds a bare this pointer. track_obj ties the connection to the tracker object,
    // so it ends when that object is destroyed and needs no explicit disconnect.
    language->ValueChangedSignal.Connect(
        sigc::track_obj([this](std::string oldLanguage, std::string newLanguage) {
            OnLanguageChanged(std::move(oldLanguage), std::move(newLanguage));
        }, *languageTracker_));
}

std::shared_ptr<SvgScreenHandler> SvgScreenRepository::GetScreen(const std::string& name)
{
    const auto found = cache_.find(name);
    if (found != cache_.end()) {
        return found->second;
    }
    return CreateScreen(name);
}

std::shared_ptr<SvgScreenHandler> SvgScreenRepository::CreateScreen(const std::string& name)
{
    const std::string svgPath = locator_->GetResourceFilePath("images/" + name + ".svg");
    const std::string keymapPath = locator_->GetResourceFilePath("images/" + name + ".json");
    Image image(svgPath);
    const Json::Value json = CreateJson(keymapPath);
    std::optional<kesto::Keymap> keymap;
    try {
        keymap.emplace(json);
    } catch (const std::exception& error) {
        // A touch map with a wrongly typed member gives a screen without buttons.
        LOG(ERROR) << "Exception while loading keymap " << keymapPath;
        LOG(ERROR) << error.what();
        keymap.emplace(Json::Value());
    }
    auto handler = std::make_shared<SvgScreenHandler>(image, *keymap, screen_);
    return cache_.emplace(name, std::move(handler)).first->second;
}

Json::Value SvgScreenRepository::CreateJson(std::string path)
{
    Json::Value json;
    if (path.empty()) {
        return json;
    }
    LOG(TRACE) << "Constructing Keymap from: \"" << path << "\"";
    try {
        std::ifstream file(path);
        // A file that cannot be opened sets failbit, which does not throw here. The error then
        // comes from the JSON reader, which rejects the empty text, and ends in the same handler
        // below.
        file.exceptions(std::ios::badbit);
        file >> json;
        LOG(TRACE) << "Using Keymap: " << json;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Exception while loading keymap " << path;
        LOG(ERROR) << error.what();
    }
    return json;
}

void SvgScreenRepository::OnLanguageChanged(std::string, std::string)
{
    for (auto& [name, handler] : cache_) {
        handler->Unload();
    }
}

}  // namespace korvan::local_ui
