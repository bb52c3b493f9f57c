/*
 * Draws the status bar with time, user name, battery and WiFi, and below or over it one of two SVG
 * widgets. Callers push state in through the setters, and the login signals change the second line
 * of the time label. The clock and battery setters remember what was last shown and return early
 * when nothing visible changed. Colours go through ApplyFrameColours, which repaints the parts of
 * the bar together. Stacking follows the order in which the constructor puts the widgets, with the
 * black screen last and therefore on top.
 */
#include "korvan-logic/local_ui/ScreenFrame.h"

#include <algorithm>
#include <ctime>

#include <glibmm/fileutils.h>
#include <gtk/gtk.h>
#include <pango/pango.h>

#include "kesto-utils/SystemTime.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/local_ui/PictureCache.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::local_ui {
namespace {

const Gdk::RGBA kTextColour("#ffffff");
const Gdk::RGBA kBarColour("#000000");
const Gdk::RGBA kBarWarningColour("#be5f64");

// Reads the SVG and rasterises it once at its display size, so later icon changes only swap
// pixbufs. A file that cannot be read makes file_get_contents throw, which ends the construction
// of the icon that asked for it.
Glib::RefPtr<Gdk::Pixbuf> LoadIcon(IFileLocator& locator, const std::string& name, int width, int height)
{
    return RasteriseSvg(Glib::file_get_contents(locator.GetResourceFilePath("icons/" + name)), width, height);
}

// Converts to the process's local time zone. strftime returns 0 when the result does not fit the
// buffer, which gives an empty string here.
std::string FormatLocal(kesto::DateTime time, const char* format)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

}  // namespace

// Loads both colour sets up front, five levels and one charging picture each. The full icon set
// below is replaced at once by PickIcon, which goes by the current state.
BatteryIcon::BatteryIcon(std::shared_ptr<IFileLocator> locator)
{
    for (int level = 0; level < 5; ++level) {
        anthrazitIcons_[level] =
            LoadIcon(*locator, "kesto_icon_battery_anthrazit_" + std::to_string(level) + ".svg", 20, 30);
    }
    for (int level = 0; level < 5; ++level) {
        whiteIcons_[level] = LoadIcon(*locator, "kesto_icon_battery_white_" + std::to_string(level) + ".svg", 20, 30);
    }
    chargingAnthrazit_ = LoadIcon(*locator, "kesto_icon_charging_anthrazit.svg", 20, 30);
    chargingWhite_ = LoadIcon(*locator, "kesto_icon_charging_white.svg", 20, 30);
    image_.set_size_request(20, 26);
    image_.set(anthrazitIcons_[4]);
    put(image_, 0, 0);
    PickIcon();
}

void BatteryIcon::SetState(bool charging, float charge)
{
    charging_ = charging;
    // Five equal steps: 0.45 * 5 = 2.25 gives level 2. A full charge gives 5, one past the last
    // icon, so the clamp brings it back to 4; it also keeps readings below 0 or above 1 inside the
    // array.
    level_ = std::clamp(static_cast<int>(static_cast<double>(charge) * 5.0), 0, 4);
    PickIcon();
}

void BatteryIcon::SetWhite(bool white)
{
    white_ = white;
    PickIcon();
}

void BatteryIcon::SetBackground(const Gdk::RGBA& colour)
{
    image_.override_background_color(colour, Gtk::STATE_FLAG_NORMAL);
}

void BatteryIcon::PickIcon()
{
    // While charging, the level is not shown, but it is kept, so the right icon returns when
    // charging ends.
    image_.set(charging_ ? GetChargingIcon(white_) : GetIcon(white_, level_));
}

// Visibility is kept in hidden_ apart from GTK's own flag, because a show_all() on a parent makes
// the widget visible without asking. Apply brings the widget back in line with hidden_.
WifiIcon::WifiIcon(std::shared_ptr<IFileLocator> locator)
{
    anthrazitIcon_ = LoadIcon(*locator, "kesto_icon_wlan_anthrazit.svg", 25, 25);
    whiteIcon_ = LoadIcon(*locator, "kesto_icon_wlan_white.svg", 25, 25);
    image_.set_size_request(25, 26);
    put(image_, 0, 0);
    image_.set(whiteIcon_);
    hide();
}

void WifiIcon::Show()
{
    hidden_ = false;
    Apply();
}

void WifiIcon::Hide()
{
    hidden_ = true;
    Apply();
}

void WifiIcon::SetWhite(bool white)
{
    white_ = white;
    image_.set(white ? whiteIcon_ : anthrazitIcon_);
    Apply();
}

void WifiIcon::SetBackground(const Gdk::RGBA& colour)
{
    image_.override_background_color(colour, Gtk::STATE_FLAG_NORMAL);
}

void WifiIcon::Apply()
{
    if (hidden_) {
        hide();
    } else {
        show();
    }
}

ScreenFrame::ScreenFrame(std::shared_ptr<Settings> settings, std::shared_ptr<kesto::StatusLedController> statusLed,
                         std::shared_ptr<IFileLocator> locator, std::shared_ptr<user::UserManager> userManager,
                         std::shared_ptr<kesto::InactivityTimer> inactivityTimer) :
    settings_(std::move(settings)),
    statusLed_(std::move(statusLed)),
    userManager_(std::move(userManager)),
    inactivityTimer_(std::move(inactivityTimer)),
    framedScreen_(std::make_shared<SvgScreen>(kWidth, kHeight - kBarHeight)),
    fullScreen_(std::make_shared<SvgScreen>(kWidth, kHeight)),
    wifiIcon_(locator),
    batteryIcon_(locator)
{
    // The framed screen gets the height left under the bar, 240 - 26 = 214 pixels; the full screen
    // also covers the bar.
    set_size_request(kWidth, kHeight);
    add(layout_);
    set_events(Gdk::BUTTON_PRESS_MASK | Gdk::TOUCH_MASK);
    // Connected to run after the default handler. The event mask above is needed for presses to be
    // delivered here at all.
    signal_button_press_event().connect(sigc::mem_fun(*this, &ScreenFrame::OnFramePress), true);

    timeLabel_.set_name("frame-time");
    timeLabel_.set_size_request(kWidth, kBarHeight);
    timeLabel_.set_justify(Gtk::JUSTIFY_CENTER);
    {
        // Time and user name share the 26 px bar: at the font's own line
        // spacing (about 14 px a line) the name's lower half would fall off it.
        PangoAttrList* spacing = pango_attr_list_new();
        // The list takes over the attribute and the label takes its own reference to the list, so
        // only the list is released here. Pango counts in units of 1/PANGO_SCALE pixel, hence the
        // factor.
        pango_attr_list_insert(spacing, pango_attr_line_height_new_absolute(kBarLineHeight * PANGO_SCALE));
        gtk_label_set_attributes(timeLabel_.gobj(), spacing);
        pango_attr_list_unref(spacing);
    }
    // The time label spans the whole bar and goes in first, so the battery and WiFi widgets lie on
    // top of it.
    layout_.put(timeLabel_, 0, 0);
    layout_.put(batteryIcon_, 7, 0);
    batteryLabel_.set_name("frame-battery");
    batteryLabel_.set_size_request(40, kBarHeight);
    batteryLabel_.set_justify(Gtk::JUSTIFY_LEFT);
    batteryLabel_.set_halign(Gtk::ALIGN_START);
    batteryLabel_.set_xalign(0.0);
    batteryLabel_.set_yalign(0.5);
    layout_.put(batteryLabel_, 33, 0);
    // 295 plus the icon's width of 25 ends exactly at the right edge, 320.
    layout_.put(wifiIcon_, 295, 0);
    wifiIcon_.Hide();
    layout_.put(*framedScreen_, 0, kBarHeight);
    layout_.put(*fullScreen_, 0, 0);
    blackScreen_.set_name("black-screen");
    blackScreen_.set_size_request(kWidth, kHeight);
    // Put in last so that it covers the bar as well as both SVG widgets.
    layout_.put(blackScreen_, 0, 0);

    show_all();
    // show_all() has just made every child visible, so the WiFi icon and the black screen must be
    // hidden again after it.
    wifiIcon_.Hide();
    blackScreen_.hide();
    ApplyFrameColours();

    if (userManager_) {
        userManager_->LogoutSignal.Connect(sigc::mem_fun(*this, &ScreenFrame::OnUserLoggedOut));
        userManager_->LoginSignal.Connect(sigc::mem_fun(*this, &ScreenFrame::OnUserLoggedIn));
    }
}

ScreenFrame::~ScreenFrame() = default;

// Reuses the one framed widget, so a pointer returned earlier shows the new content too. The other
// widget is told and hidden first, and the content is set before show(), so the old picture does
// not appear again. OnShown comes last, when the widget is visible.
std::shared_ptr<SvgScreen> ScreenFrame::ShowFramedSvgScreen(const std::string& svg,
                                                            std::function<void(kesto::Point)> callback)
{
    fullScreen_->OnHiding();
    fullScreen_->hide();
    framedScreen_->SetContent(svg, std::move(callback));
    framedScreen_->show();
    framedScreen_->OnShown();
    return framedScreen_;
}

std::shared_ptr<SvgScreen> ScreenFrame::ShowFullScreenSvgScreen(const std::string& svg,
                                                                std::function<void(kesto::Point)> callback)
{
    framedScreen_->OnHiding();
    framedScreen_->hide();
    fullScreen_->SetContent(svg, std::move(callback));
    fullScreen_->show();
    fullScreen_->OnShown();
    return fullScreen_;
}

void ScreenFrame::UpdateClock(kesto::DateTime now)
{
    // Rounded down to the whole minute, so calls at 12:00:00 and 12:00:59 compare equal and the
    // label is laid out once a minute.
    const kesto::DateTime minute = now - now % 60;
    if (minute == shownTime_) {
        return;
    }
    RefreshTimeLabel(minute);
}

std::string ScreenFrame::DateText(kesto::DateTime time) const
{
    if (settings_) {
        return settings_->GetLocalizedDate(time);
    }
    return FormatLocal(time, "%F");
}

std::string ScreenFrame::TimeText(kesto::DateTime time) const
{
    if (settings_) {
        return settings_->GetLocalizedTime(time);
    }
    return FormatLocal(time, "%R");
}

void ScreenFrame::RefreshTimeLabel(kesto::DateTime time)
{
    // Login and logout pass a time with seconds, which rarely equals a whole minute. The next
    // UpdateClock then usually refreshes once more, with the same text if the minute has not
    // changed.
    shownTime_ = time;
    std::string text = DateText(time) + "  " + TimeText(time);
    if (userLine_) {
        text += *userLine_;
    }
    timeLabel_.set_text(text);
}

// Uses the ink rectangle, the pixels really drawn including descenders, and not the logical line
// box. The label sits at y 0, so the result can be compared directly with the bar height.
int ScreenFrame::GetTimeTextInkBottom() const
{
    int x = 0;
    int y = 0;
    timeLabel_.get_layout_offsets(x, y);
    Pango::Rectangle ink;
    Pango::Rectangle logical;
    timeLabel_.get_layout()->get_pixel_extents(ink, logical);
    return y + ink.get_y() + ink.get_height();
}

void ScreenFrame::OnUserLoggedIn(user::SessionId id)
{
    const auto name = userManager_->GetFullName(id);
    // Without a name for the session the previous user line stays as it is; only the time is
    // refreshed.
    if (name) {
        const auto& [first, last] = *name;
        std::string text;
        if (first.empty()) {
            text = last;
        } else if (last.empty()) {
            text = first;
        } else {
            text = first + " " + last;
        }
        // The line break is part of the stored text, so RefreshTimeLabel can append it unchanged.
        userLine_ = "\n" + text;
    }
    RefreshTimeLabel(kesto::SystemTime::GetRealtimeUtcClock());
}

void ScreenFrame::OnUserLoggedOut(user::SessionId)
{
    userLine_.reset();
    RefreshTimeLabel(kesto::SystemTime::GetRealtimeUtcClock());
}

void ScreenFrame::SetBatteryStatus(int count, bool charging, float charge)
{
    // Compared in tenths so that small changes in the reading cause no redraw: 0.51 and 0.55 both
    // give 5. The icon's level steps, at 0.2, 0.4, 0.6 and 0.8, lie on borders between tenths.
    const int tenths = static_cast<int>(charge * 10);
    if (tenths == shownCharge_ && count == shownCount_ && charging == shownCharging_) {
        return;
    }
    shownCharge_ = tenths;
    shownCount_ = count;
    shownCharging_ = charging;
    batteryIcon_.SetState(charging, charge);
    batteryLabel_.set_text(std::to_string(count) + "x");
    // Only a count of zero turns the bar to the warning colour, however high the charge. Colours
    // are applied again just when this changes.
    const bool warning = count == 0;
    if (warning != batteryWarning_) {
        batteryWarning_ = warning;
        ApplyFrameColours();
    }
}

void ScreenFrame::ApplyFrameColours()
{
    const Gdk::RGBA& text = kTextColour;
    barBackground_ = batteryWarning_ ? kBarWarningColour : kBarColour;
    // The icon set follows the text colour: white icons go with any text that is not black.
    const bool white = text != Gdk::RGBA("#000000");
    batteryIcon_.SetWhite(white);
    wifiIcon_.SetWhite(white);
    // Each widget paints its own background, so all of them need the new colour; one left out
    // would stand out as a patch on the bar.
    batteryLabel_.override_background_color(barBackground_, Gtk::STATE_FLAG_NORMAL);
    batteryIcon_.SetBackground(barBackground_);
    wifiIcon_.SetBackground(barBackground_);
    timeLabel_.override_background_color(barBackground_, Gtk::STATE_FLAG_NORMAL);
    batteryLabel_.override_color(text, Gtk::STATE_FLAG_NORMAL);
    timeLabel_.override_color(text, Gtk::STATE_FLAG_NORMAL);
}

void ScreenFrame::SetFrameState(unsigned state)
{
    const bool flag = state == 2 || state == 3 || state == 4 || state == 6;
    if (flag != frameState_) {
        frameState_ = flag;
        ApplyFrameColours();
    }
}

void ScreenFrame::ShowWifiIcon()
{
    if (wifiIcon_.IsHidden()) {
        wifiIcon_.Show();
    }
}

void ScreenFrame::HideWifiIcon()
{
    if (!wifiIcon_.IsHidden()) {
        wifiIcon_.Hide();
    }
}

void ScreenFrame::SetBlackScreenHidden(bool hide)
{
    if (hide) {
        blackScreen_.hide();
    } else {
        blackScreen_.show();
    }
}

bool ScreenFrame::OnFramePress(GdkEventButton*)
{
    if (inactivityTimer_) {
        inactivityTimer_->Restart();
    }
    // Returning true marks the press as handled, so it does not travel on to the parent widgets.
    return true;
}

}  // namespace korvan::local_ui
