#pragma once

namespace korvan::core {

// Process-wide flags shared by the start-up warnings, the stand-by entry, the
// seal break, the user manager and the web. All false after construction; the
// warning states keep references to their flags. Main loop only.
class GlobalStatus {
public:
    GlobalStatus() = default;
    virtual ~GlobalStatus() = default;
    GlobalStatus(const GlobalStatus&) = delete;
    GlobalStatus& operator=(const GlobalStatus&) = delete;

    // Asks the browser to reload what it shows (a user logged in or out, the
    // seal was broken).
    virtual void RequestRefresh() { refreshRequested = true; }

    // The web's refresh query: reads the flag and clears it in one step.
    bool TakeRefreshRequest()
    {
        const bool requested = refreshRequested;
        refreshRequested = false;
        return requested;
    }

    bool clockWarning = false;
    bool flashWarning = false;
    bool refreshRequested = false;
};

}  // namespace korvan::core
