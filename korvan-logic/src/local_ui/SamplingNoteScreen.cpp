/*
 * Shows a list of reasons that one key steps through and another confirms. Show copies the reasons
 * and binds the keys, StepReason moves selected_ on and redraws, and GetNote reads the second half
 * of the selected pair. The selection outlives a new Show until ResetSelection is called.
 */
#include "korvan-logic/local_ui/SamplingNoteScreen.h"

#include <libintl.h>

namespace korvan::local_ui {
namespace {

const std::string kRightButtonLayer = "$[RightButton]";

}  // namespace

SamplingNoteScreen::SamplingNoteScreen(std::shared_ptr<SvgScreenHandler> handler) : handler_(std::move(handler)) {}

void SamplingNoteScreen::Show(const std::vector<std::shared_ptr<Reason>>& reasons, const NoteChosenSlot& noteChosen)
{
    // Entries are copied and null ones dropped, so an index here can differ from the caller's.
    reasons_.clear();
    for (const auto& reason : reasons) {
        if (reason) {
            reasons_.push_back(*reason);
        }
    }
    values_["message"] = gettext("Sampling note choose reason");
    noteChosen_ = noteChosen;
    callbacks_["right"] = sigc::track_obj([this](std::string key) { noteChosen_(key); }, *this);
    callbacks_["note"] = sigc::track_obj([this](std::string) { StepReason(); }, *this);
    handler_->SetValues(values_);
    handler_->HideLayer(kRightButtonLayer);
    handler_->ShowWithCallbacks(callbacks_);
}

std::string SamplingNoteScreen::GetNote() const
{
    // Covers -1 (nothing chosen yet) and an index left over from a longer list.
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= reasons_.size()) {
        return {};
    }
    return reasons_[static_cast<std::size_t>(selected_)].second;
}

void SamplingNoteScreen::ResetSelection()
{
    // The next step then shows the first reason, as after construction.
    selected_ = -1;
}

void SamplingNoteScreen::StepReason()
{
    if (reasons_.empty()) {
        return;
    }
    selected_ = (selected_ + 1) % static_cast<int>(reasons_.size());
    values_["message"] = reasons_[static_cast<std::size_t>(selected_)].first;
    handler_->SetValues(values_);
    handler_->ShowLayer(kRightButtonLayer);
    handler_->Update();
}

}  // namespace korvan::local_ui
