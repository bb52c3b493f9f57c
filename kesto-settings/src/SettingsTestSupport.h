#pragma once

// Shared pieces of the settings tests: a real GLib loop and a recorder that
// notes every signal delivery of a value, in delivery order.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LoopRunner.h"

namespace kesto::testing {

class SettingsLoopTest : public ::testing::Test {
protected:
    void TearDown() override { RunUntilIdle(); }
    std::shared_ptr<glib::Mainloop> loop_ = std::make_shared<glib::Mainloop>();
};

template <typename T>
std::string Text(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Collects "old->new", "changed" and "user:accepted|rejected" as slots run.
class SignalLog {
public:
    template <typename T>
    void Watch(SettingsValue<T>& value, const std::string& prefix = {})
    {
        value.ValueChangedSignal.Connect([this, prefix](T old, T now) {
            events_.push_back(prefix + Text(old) + "->" + Text(now));
        });
        value.ChangedSignal.Connect([this, prefix] { events_.push_back(prefix + "changed"); });
        value.ValidationSignal.Connect([this, prefix](std::string user, bool accepted) {
            events_.push_back(prefix + user + (accepted ? ":accepted" : ":rejected"));
        });
    }

    // The events delivered so far (runs the loop first), then forgets them.
    std::vector<std::string> Take()
    {
        RunUntilIdle();
        std::vector<std::string> taken;
        taken.swap(events_);
        return taken;
    }

private:
    std::vector<std::string> events_;
};

inline Json::Value ParseJson(const std::string& text)
{
    Json::Value json;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &json, &errors)) << errors;
    return json;
}

}  // namespace kesto::testing
