#include "korvan-logic/settings/SettingsSchemaBase.h"

#include <iomanip>
#include <locale>
#include <sstream>

#include "korvan-logic/settings/SecretSettingsSchema.h"
#include "settings/UnreadOldValues.h"

namespace korvan {

namespace {

// Read and written on the main loop only, where every change row is written.
bool oldValuesUnread = false;

}  // namespace

void settings::MarkOldValuesUnread(bool unread)
{
    oldValuesUnread = unread;
}

bool settings::OldValuesUnread()
{
    return oldValuesUnread;
}

SettingsSchemaBase::SettingsSchemaBase(std::shared_ptr<report::IAudittrailWriter> writer) : writer_(std::move(writer))
{
}

void SettingsSchemaBase::WriteChangeAudit(const std::string& message, const std::string& oldValue,
                                          const std::string& newValue)
{
    if (!writer_) {
        return;
    }
    if (settings::OldValuesUnread()) {
        writer_->WriteSettingChange(message, kValueTemplate, settings::kUnreadOldValue, newValue);
        return;
    }
    // A value that changed only where its text cannot show it ("EN" for two
    // English languages) changed nothing a reader of the trail could see. A
    // secret's texts are always hidden and equal: its change is written.
    if (oldValue != newValue || oldValue == SecretSettingsSchema::kHiddenValue) {
        writer_->WriteSettingChange(message, kValueTemplate, oldValue, newValue);
    }
}

void SettingsSchemaBase::NotifySettingChanged(const std::string& key)
{
    if (changedSignal_ != nullptr && changedSignal_->IsEnabled()) {
        changedSignal_->Emit(key);
    }
}

void SettingsSchemaBase::WriteValidationAudit(const std::string& text, const std::string& approver)
{
    if (writer_) {
        writer_->WriteWithParameter(report::IAudittrailWriter::kCategorySettings, text, approver);
    }
    if (!mainloop_) {
        EmitValidatedWhenNothingWaits();
        return;
    }
    // The decisions of one acceptance were all posted before this one ran, so a
    // check posted now runs after the last of them: one walk of the tree per burst.
    if (!validationCheck_ || !validationCheck_->IsActive()) {
        validationCheck_ = mainloop_->CreateIdleTask([this] {
            EmitValidatedWhenNothingWaits();
            return false;
        });
    }
}

void SettingsSchemaBase::EmitValidatedWhenNothingWaits()
{
    if (validatedSignal_ != nullptr && node_ != nullptr && validatedSignal_->IsEnabled() &&
        !node_->HasUnvalidatedChange()) {
        validatedSignal_->Emit();
    }
}

std::string SettingsSchemaBase::FormatWithUnit(char unit, float value)
{
    // The classic locale keeps "." whatever language the process runs in.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed;
    switch (unit) {
    case '%':
        text << std::setprecision(0) << value * 100.0F << " %";
        break;
    case 'b':
        text << std::setprecision(2) << value << " bar";
        break;
    case 'l':
        text << std::setprecision(0) << value << " L";
        break;
    case 'm':
        text << std::setprecision(0) << value << " min";
        break;
    case 's':
        text << std::setprecision(0) << value << " s";
        break;
    default:
        text << std::setprecision(3) << value;
        break;
    }
    return text.str();
}

}  // namespace korvan
