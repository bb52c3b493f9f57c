#include "korvan-logic/core/states/ErrorStates/AppStateError.h"

#include <cctype>
#include <string>
#include <vector>
#include <utility>

#include "head_generated.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainError.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {
namespace {

constexpr kesto::ErrorCode kErrorInHead = static_cast<kesto::ErrorCode>(-82047);

}  // namespace

AppStateError::AppStateError(std::shared_ptr<AppComponents> components, StateDomainError* domain,
                             kesto::ErrorCode code) :
    AppStateOf(std::move(components), domain),
    code_(code)
{
}

std::string AppStateError::SpellOutExceptionType(int type)
{
    const auto& values = Head::EnumValuesExceptionType();
    if (type < 0 || static_cast<std::size_t>(type) >= std::size(values)) {
        return {};
    }
    const std::string name = Head::EnumNameExceptionType(static_cast<Head::ExceptionType>(type));
    std::string spelled;
    for (std::size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!spelled.empty() && std::isupper(static_cast<unsigned char>(c)) != 0) {
            spelled += ' ';
        }
        spelled += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return spelled;
}

void AppStateError::OnEnter()
{
    std::map<std::string, std::string> values;
    AddUserInfoToScreenVariables(values);
    values["number"] = kesto::GetErrorCodeLabel(code_);
    values["message"] = kesto::GetErrorTitleFirstLine(code_);
    const auto& exception = GetDomain().GetHeadException();
    if (code_ == kErrorInHead && exception) {
        // The head's own words; the head error was audited where it was met.
        values["submessage"] = SpellOutExceptionType(static_cast<int>(exception->type));
    } else {
        const auto files = code_ == kesto::JsonFile::kErrorLoadFailed ? components_->GetFileRepository() : nullptr;
        const std::vector<std::string> damaged = files ? files->GetDamagedFiles() : std::vector<std::string>{};
        if (const auto audit = components_->GetAudittrailWriter()) {
            if (damaged.empty()) {
                audit->WriteCode(code_);
            } else {
                audit->WriteCodeWithParameter(code_, files->GetDamagedFilesText());
            }
        }
        values["submessage"] = kesto::GetErrorTitleSecondLine(code_);
        if (!damaged.empty()) {
            // The file to mend; the log and the row name every one.
            const std::string more = damaged.size() > 1 ? " (+" + std::to_string(damaged.size() - 1) + ")" : "";
            values["detail"] = damaged.front() + more;
        }
    }
    if (screen_) {
        // Bound to this trackable state: the cached screen keeps no slot into a gone state.
        screen_->ShowErrorScreenWithPowerOff(values, sigc::hide(sigc::mem_fun(*this, &AppStateError::PowerOff)),
                                             sigc::hide(sigc::mem_fun(*this, &AppStateError::Restart)));
    }
}

void AppStateError::PowerOff()
{
    GetDomain().ChangeToDomainPowerOff();
}

void AppStateError::Restart()
{
    // A damaged file was read before anything ran, and what stands in for it
    // is built into every part: only a new start reads the mended file.
    const auto window = components_->GetMainWindow();
    if (code_ == kesto::JsonFile::kErrorLoadFailed && window) {
        window->RequestRestart();
        return;
    }
    GetDomain().ChangeToDomainStartupWarnings();
}


void AppStateError::OnHeadError(const gas::Exception& exception)
{
    LOG(WARNING) << "Try to overwrite error state with head error: " << gas::ToString(exception);
}

void AppStateError::OnError(kesto::ErrorCode code)
{
    LOG(WARNING) << "Try to overwrite error state with other error: " << kesto::GetErrorMessage(code);
}

}  // namespace korvan::core
