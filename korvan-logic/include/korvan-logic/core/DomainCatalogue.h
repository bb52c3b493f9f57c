#pragma once

#include <array>
#include <string_view>

namespace korvan::core {

enum class DomainKind {
    Regular,     // replaces the running domain and clears the paused ones
    Subroutine,  // pushed over the running domain, which it returns to
    Failure,     // error and head error: replace the running domain like a regular one
};

// What a domain's screens hold of the login they were entered under.
enum class LoginHold {
    // Shows what needs no login: the start-up, the login itself, a result, a
    // dialog, an error. Whatever follows asks the login of its own time.
    None,
    // Shows what only that login may do: once it ends the screen leaves to
    // where a login is asked, and no act of the screen needs it any more.
    Screens,
    // A procedure under way for its owner: it goes on under their name, a
    // logout asked meanwhile waits for its end.
    Procedure,
};

// What the controller and the web need to know of a domain, beside its states.
struct DomainFacts {
    std::string_view name;
    DomainKind kind;
    // The inactivity timer runs while the domain is current.
    bool inactivityTimer;
    // Counts as busy: inactivity and memory plugs are ignored.
    bool busy;
    // Counts as busy for deleting or exporting reports.
    bool busyForReports;
    // A request of higher rank takes the place of a pending one of lower rank.
    int rank;
    // The web may ask for it (through the current state's consent).
    bool webReachable;
    // A procedure carried out for whoever asked for it: the rows it writes on
    // its own (timers, the head's answers) name them, and so do those of the
    // domains it leads to that are procedures too.
    bool owned;
    LoginHold login;
};

namespace domain_rank {
inline constexpr int kOrdinary = 0;
inline constexpr int kFailure = 1;
inline constexpr int kPowerOff = 2;
}  // namespace domain_rank

// Every domain of the application. Each domain class's kName equals its row's name.
inline constexpr std::array<DomainFacts, 24> kDomainCatalogue{{
    // name                          kind                  timer  busy   reports rank                      web    owned  login
    {"StartupWarnings",              DomainKind::Regular,    true,  true,  false, domain_rank::kOrdinary, false, false, LoginHold::None},
    {"Seal",                         DomainKind::Regular,    false, false, false, domain_rank::kOrdinary, false, false, LoginHold::None},
    {"AppStart",                     DomainKind::Regular,    true,  false, false, domain_rank::kOrdinary, false, false, LoginHold::Screens},
    {"Login",                        DomainKind::Regular,    true,  false, false, domain_rank::kOrdinary, false, false, LoginHold::None},
    {"ChangePassword",               DomainKind::Subroutine, true,  false, false, domain_rank::kOrdinary, false, false, LoginHold::Screens},
    {"MenuScreen",                   DomainKind::Regular,    true,  false, false, domain_rank::kOrdinary, false, false, LoginHold::Screens},
    {"DumpDialog",                   DomainKind::Subroutine, false, false, false, domain_rank::kOrdinary, false, false, LoginHold::Screens},
    {"SimpleHeadInitialization",     DomainKind::Subroutine, false, false, false, domain_rank::kOrdinary, false, false, LoginHold::None},
    {"Error",                        DomainKind::Failure,    false, false, false, domain_rank::kFailure,  false, false, LoginHold::None},
    {"HeadError",                    DomainKind::Failure,    false, true,  true,  domain_rank::kFailure,  false, true , LoginHold::None},
    {"StandBy",                      DomainKind::Regular,    false, false, false, domain_rank::kOrdinary, false, false, LoginHold::None},
    {"PowerOff",                     DomainKind::Regular,    false, false, false, domain_rank::kPowerOff, false, false, LoginHold::None},
    {"SamplingPrepare",              DomainKind::Regular,    true,  false, false, domain_rank::kOrdinary, false, false, LoginHold::Screens},
    {"SamplingRunning",              DomainKind::Regular,    false, true,  true,  domain_rank::kOrdinary, false, true , LoginHold::Procedure},
    {"SamplingRunningNonInteractive", DomainKind::Regular,   false, false, false, domain_rank::kOrdinary, true,  true , LoginHold::Procedure},
    {"SamplingDone",                 DomainKind::Regular,    true,  false, true,  domain_rank::kOrdinary, false, true , LoginHold::None},
    {"SamplingDoneNonInteractive",   DomainKind::Regular,    true,  false, false, domain_rank::kOrdinary, false, true , LoginHold::None},
    {"FlowCalibration",              DomainKind::Regular,    true,  true,  true,  domain_rank::kOrdinary, false, true , LoginHold::Procedure},
    {"TimeCalibration",              DomainKind::Regular,    true,  true,  true,  domain_rank::kOrdinary, false, true , LoginHold::Procedure},
    {"LeakTest",                     DomainKind::Regular,    true,  true,  true,  domain_rank::kOrdinary, true,  true , LoginHold::Procedure},
    {"LeakTestNonInteractive",       DomainKind::Regular,    true,  true,  true,  domain_rank::kOrdinary, true,  true , LoginHold::Procedure},
    {"ManualTimerCheck",             DomainKind::Regular,    true,  true,  true,  domain_rank::kOrdinary, true,  true , LoginHold::Procedure},
    {"FlushModeState",               DomainKind::Regular,    true,  true,  true,  domain_rank::kOrdinary, true,  true , LoginHold::Procedure},
    {"CleaningMode",                 DomainKind::Regular,    true,  false, false, domain_rank::kOrdinary, false, false, LoginHold::Screens},
}};

// The row of a domain; nullptr for a name that is no domain's.
constexpr const DomainFacts* FindDomainFacts(std::string_view name)
{
    for (const auto& facts : kDomainCatalogue) {
        if (facts.name == name) {
            return &facts;
        }
    }
    return nullptr;
}

// The row of a catalogue domain, found while compiling: a name outside the
// catalogue does not compile.
consteval DomainFacts DomainFactsOf(std::string_view name)
{
    for (const auto& facts : kDomainCatalogue) {
        if (facts.name == name) {
            return facts;
        }
    }
    throw "unknown domain name";
}

// The inactivity flag of a catalogue domain named at run time (the twins that
// share one class); off for a name outside the catalogue.
constexpr bool InactivityTimerOf(std::string_view name)
{
    const DomainFacts* facts = FindDomainFacts(name);
    return facts != nullptr && facts->inactivityTimer;
}

}  // namespace korvan::core
