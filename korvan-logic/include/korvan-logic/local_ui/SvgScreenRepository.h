#pragma once

#include <map>
#include <memory>
#include <string>

#include <json/value.h>

#include "korvan-logic/local_ui/SvgScreenHandler.h"

namespace korvan {
class IFileLocator;
class SettingsRepository;
}  // namespace korvan

namespace korvan::local_ui {

class Screen;

// Turns a screen name into its handler, built on first use from
// "images/<name>.svg" and "images/<name>.json" and kept for the program's life.
// A change of the setting "Language" unloads every picture, so each is read and
// translated again at its next use; keymaps, callbacks and values stay.
class SvgScreenRepository {
public:
    // Throws std::bad_cast when the setting "Language" is missing or not a text.
    SvgScreenRepository(std::shared_ptr<IFileLocator> locator, std::shared_ptr<Screen> screen,
                        std::shared_ptr<SettingsRepository> settings);

    std::shared_ptr<SvgScreenHandler> GetScreen(const std::string& name);

private:
    std::shared_ptr<SvgScreenHandler> CreateScreen(const std::string& name);
    Json::Value CreateJson(std::string path);
    void OnLanguageChanged(std::string oldLanguage, std::string newLanguage);

    std::map<std::string, std::shared_ptr<SvgScreenHandler>> cache_;
    std::shared_ptr<IFileLocator> locator_;
    std::shared_ptr<Screen> screen_;
    // Ends the language slot with the repository.
    std::shared_ptr<sigc::trackable> languageTracker_ = std::make_shared<sigc::trackable>();
};

}  // namespace korvan::local_ui
