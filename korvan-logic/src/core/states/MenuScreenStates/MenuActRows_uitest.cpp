// Every act of the two menus, taken by a logged-in operator, writes its rows
// under that operator, also the acts that end the login (LOGOUT, POWER OFF) or
// change its password. The acts are the buttons the menus' keymaps list, so a
// button added to a menu is taken here too.

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/states/OperatorStatesUiFixture.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

namespace korvan::core::testing {
namespace {

struct MenuAct {
    std::string screen;
    std::string key;
    kesto::Point centre;
};

// The buttons of the two menus, as their keymaps beside the pictures list them.
std::vector<MenuAct> MenuActs()
{
    std::vector<MenuAct> acts;
    for (const std::string screen : {"MenuScreen", "SubMenuScreen"}) {
        std::ifstream file(std::string(KORVAN_UI_RESOURCE_DIR) + "/images/" + screen + ".json");
        Json::Value keymap;
        if (!Json::parseFromStream(Json::CharReaderBuilder(), file, &keymap, nullptr)) {
            ADD_FAILURE() << "the keymap of " << screen << " does not read";
            continue;
        }
        for (const Json::Value& button : keymap["Buttons"]) {
            const Json::Value& from = button["left_top"];
            const Json::Value& to = button["right_bottom"];
            acts.push_back({screen, button["key"].asString(),
                            {(from[0].asInt() + to[0].asInt()) / 2, (from[1].asInt() + to[1].asInt()) / 2}});
        }
    }
    return acts;
}

class MenuActRowsTest : public OperatorStatesUiTest, public ::testing::WithParamInterface<MenuAct> {
protected:
    // As the window takes a touch: its author is fixed around it.
    void TouchAsTheWindowDoes(const std::string& screen, kesto::Point point)
    {
        {
            const kesto::TaskContext::Scope touch(report->ActorContext());
            repository->GetScreen(screen)->Callback(point);
        }
        Settle();
    }
};

TEST_P(MenuActRowsTest, EveryRowOfTheActNamesWhoTookIt)
{
    const MenuAct& act = GetParam();
    userManager->AddUser("anna", "anna-pass", kesto::UserType::kOperator);
    user::SessionId session = 0;
    ASSERT_EQ(userManager->OpenLoginSessionWithUsername(&session, "anna"), kesto::kNoError);
    ASSERT_EQ(userManager->LogIn(session, "anna-pass"), kesto::kNoError);
    controller->ChangeToDomainMenuScreen();
    Settle();
    if (act.screen == "SubMenuScreen") {
        dynamic_cast<StateDomainMenuScreen&>(controller->GetCurrentDomain()).ChangeToStateSubMenuScreen();
        Settle();
    }
    ASSERT_EQ(State(), act.screen);
    const std::size_t before = report->GetTotalEntryCount();

    TouchAsTheWindowDoes(act.screen, act.centre);
    if (State() == act.screen) {
        // A dialog the act opens over the menu (POWER OFF asks first): the
        // same user confirms it.
        TouchAsTheWindowDoes("DialogScreen", {238, 184});
    }
    const bool passwordChange = Domain() == "ChangePassword";
    if (passwordChange) {
        // The user's own password changed: current, new, new again.
        for (const std::string text : {"anna-pass", "Anna-New-129!", "Anna-New-129!"}) {
            const kesto::TaskContext::Scope keys(report->ActorContext());
            Type(text);
        }
    }

    std::vector<report::IReportStore::Entry> rows;
    ASSERT_TRUE(report->GetEntries(rows, true, 1000, before));
    for (const auto& row : rows) {
        // The charger's rows are the instrument's own, whenever they fall.
        if (row.message == "Started charging" || row.message == "Stopped battery charging") {
            continue;
        }
        EXPECT_EQ(row.uniqueName, "anna") << row.message;
        EXPECT_EQ(row.userType, static_cast<int>(kesto::UserType::kOperator)) << row.message;
    }
    // An act that ended the login (LOGOUT, POWER OFF) or changed its password
    // says so in a row of its own.
    if (!userManager->IsLoggedIn(session) || passwordChange) {
        EXPECT_FALSE(rows.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Menus, MenuActRowsTest, ::testing::ValuesIn(MenuActs()),
                         [](const ::testing::TestParamInfo<MenuAct>& info) {
                             std::string name = info.param.screen + "_";
                             for (const char c : info.param.key) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace korvan::core::testing
