#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "korvan-logic/local_ui/SvgScreenHandler.h"

namespace korvan::local_ui {

// Lets the operator attach a note to a finished run: each touch on the reason
// field steps to the next reason; the confirming button appears once a reason
// is chosen. Main loop only.
class SamplingNoteScreen : public sigc::trackable {
public:
    using Reason = std::pair<std::string, std::string>;  // label shown, note text returned
    using NoteChosenSlot = sigc::slot<void(const std::string&)>;

    explicit SamplingNoteScreen(std::shared_ptr<SvgScreenHandler> handler);

    void Show(const std::vector<std::shared_ptr<Reason>>& reasons, const NoteChosenSlot& noteChosen);
    // The note text of the chosen reason; empty while none is chosen.
    std::string GetNote() const;
    // Back to no reason chosen: the next step shows the first reason.
    void ResetSelection();

    int GetSelectedIndex() const { return selected_; }

private:
    void StepReason();

    std::shared_ptr<SvgScreenHandler> handler_;
    std::function<void(const std::string&)> noteChosen_;
    int selected_ = -1;
    std::vector<Reason> reasons_;
    std::map<std::string, SvgScreenHandler::KeySlot> callbacks_;
    std::map<std::string, std::string> values_;
};

}  // namespace korvan::local_ui
