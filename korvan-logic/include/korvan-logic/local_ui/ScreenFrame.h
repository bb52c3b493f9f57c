#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gdkmm/pixbuf.h>
#include <gdkmm/rgba.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/fixed.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "kesto-utils/Point.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/local_ui/SvgScreen.h"
#include "korvan-logic/user/IUserManager.h"

namespace kesto {
class InactivityTimer;
class StatusLedController;
}  // namespace kesto

namespace korvan {
class IFileLocator;
class Settings;
namespace user {
class UserManager;
}
}  // namespace korvan

namespace korvan::local_ui {

// Battery symbol of the top bar: five charge levels and a charging symbol, in a
// white and an anthrazit variant.
class BatteryIcon : public Gtk::Fixed {
public:
    // Loads the twelve icons; a missing icon raises the loader's Glib::Error.
    explicit BatteryIcon(std::shared_ptr<IFileLocator> locator);

    void SetState(bool charging, float charge);
    void SetWhite(bool white);
    void SetBackground(const Gdk::RGBA& colour);

    int GetLevel() const { return level_; }
    bool IsCharging() const { return charging_; }
    Glib::RefPtr<Gdk::Pixbuf> GetShownIcon() { return image_.get_pixbuf(); }
    Glib::RefPtr<Gdk::Pixbuf> GetIcon(bool white, int level) const { return (white ? whiteIcons_ : anthrazitIcons_)[level]; }
    Glib::RefPtr<Gdk::Pixbuf> GetChargingIcon(bool white) const { return white ? chargingWhite_ : chargingAnthrazit_; }

private:
    void PickIcon();

    bool charging_ = false;
    int level_ = 4;
    bool white_ = false;
    Gtk::Image image_;
    Glib::RefPtr<Gdk::Pixbuf> anthrazitIcons_[5];
    Glib::RefPtr<Gdk::Pixbuf> whiteIcons_[5];
    Glib::RefPtr<Gdk::Pixbuf> chargingAnthrazit_;
    Glib::RefPtr<Gdk::Pixbuf> chargingWhite_;
};

// Wi-Fi symbol of the top bar, hidden until the network is up.
class WifiIcon : public Gtk::Fixed {
public:
    explicit WifiIcon(std::shared_ptr<IFileLocator> locator);

    void Show();
    void Hide();
    bool IsHidden() const { return hidden_; }
    void SetWhite(bool white);
    void SetBackground(const Gdk::RGBA& colour);

private:
    void Apply();

    bool hidden_ = true;
    bool white_ = true;
    Gtk::Image image_;
    Glib::RefPtr<Gdk::Pixbuf> whiteIcon_;
    Glib::RefPtr<Gdk::Pixbuf> anthrazitIcon_;
};

// The widget that fills the 320x240 display: the 26-pixel top bar (date and
// time, logged-in user, battery, Wi-Fi), the framed (320x214, under the bar)
// and the full-screen (320x240) picture areas, and a black cover.
class ScreenFrame : public Gtk::EventBox {
public:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kBarHeight = 26;
    // Two text lines of the bar (time, logged-in user) fit its height, the
    // descenders of the name included.
    static constexpr int kBarLineHeight = 11;

    // A null settings object formats the bar with the default date "%F" and time "%R".
    ScreenFrame(std::shared_ptr<Settings> settings, std::shared_ptr<kesto::StatusLedController> statusLed,
                std::shared_ptr<IFileLocator> locator, std::shared_ptr<user::UserManager> userManager,
                std::shared_ptr<kesto::InactivityTimer> inactivityTimer);
    ~ScreenFrame() override;

    std::shared_ptr<SvgScreen> ShowFramedSvgScreen(const std::string& svg, std::function<void(kesto::Point)> callback);
    std::shared_ptr<SvgScreen> ShowFullScreenSvgScreen(const std::string& svg,
                                                       std::function<void(kesto::Point)> callback);

    // Called every second; rewrites the bar once per minute.
    void UpdateClock(kesto::DateTime now);
    void ShowWifiIcon();
    void HideWifiIcon();
    void SetFrameState(unsigned state);
    // charge is a fraction from 0 to 1; a count of 0 turns the bar red.
    void SetBatteryStatus(int count, bool charging, float charge);
    void SetBlackScreenHidden(bool hide);

    // For tests and screenshots.
    std::string GetTimeText() const { return timeLabel_.get_text(); }
    // The row below the lowest pixel that text inks on the bar (descenders
    // included), counted from the bar's top.
    int GetTimeTextInkBottom() const;
    std::string GetBatteryText() const { return batteryLabel_.get_text(); }
    Gdk::RGBA GetBarBackground() const { return barBackground_; }
    const BatteryIcon& GetBatteryIcon() const { return batteryIcon_; }
    BatteryIcon& GetBatteryIcon() { return batteryIcon_; }
    const WifiIcon& GetWifiIcon() const { return wifiIcon_; }
    bool IsBlackScreenShown() const { return blackScreen_.get_visible(); }
    const std::shared_ptr<SvgScreen>& GetFramedScreen() const { return framedScreen_; }
    const std::shared_ptr<SvgScreen>& GetFullScreen() const { return fullScreen_; }

private:
    void RefreshTimeLabel(kesto::DateTime time);
    void ApplyFrameColours();
    void OnUserLoggedIn(user::SessionId id);
    void OnUserLoggedOut(user::SessionId id);
    bool OnFramePress(GdkEventButton* event);
    std::string DateText(kesto::DateTime time) const;
    std::string TimeText(kesto::DateTime time) const;

    std::shared_ptr<Settings> settings_;
    std::shared_ptr<kesto::StatusLedController> statusLed_;
    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
    std::optional<std::string> userLine_;
    std::shared_ptr<SvgScreen> framedScreen_;
    std::shared_ptr<SvgScreen> fullScreen_;
    sigc::connection loginConnection_;
    sigc::connection logoutConnection_;
    Gtk::Label batteryLabel_;
    Gtk::Label timeLabel_;
    WifiIcon wifiIcon_;
    BatteryIcon batteryIcon_;
    Gtk::Fixed layout_;
    Gtk::Label blackScreen_;
    bool batteryWarning_ = false;
    bool frameState_ = false;
    int shownCharge_ = -1;
    bool shownCharging_ = false;
    int shownCount_ = 0;
    kesto::DateTime shownTime_ = 0;
    Gdk::RGBA barBackground_;
};

}  // namespace korvan::local_ui
