// RESTART runs the program again in the same process. The new image must
// begin with none of the old one's descriptors: each start holds what a first
// start holds, however many restarts came before it.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "ProgramUnderTest.h"
#include "kesto-utils/JsonText.h"

namespace {

namespace fs = std::filesystem;
using korvan::testing::GetFromLoopback;
using korvan::testing::kProgramPatience;
using korvan::testing::Occurrences;
using korvan::testing::ReadText;
using korvan::testing::WaitFor;

class RestartDescriptorsTest : public korvan::testing::ProgramUnderTest<::testing::Test> {
protected:
    bool WaitForLogCount(const std::string& text, int count) const
    {
        return WaitFor([&] { return Occurrences(Log(), text) >= count; }, kProgramPatience);
    }

    // What the program's descriptors above standard error point at, each
    // kind with its count: a socket, pipe or event descriptor by its kind
    // alone, since a new start makes new ones of the same kinds.
    std::map<std::string, int> Descriptors() const
    {
        std::map<std::string, int> kinds;
        std::error_code error;
        const fs::path directory = "/proc/" + std::to_string(pid) + "/fd";
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            if (std::atoi(it->path().filename().c_str()) <= 2) {
                continue;
            }
            std::error_code gone;
            std::string target = fs::read_symlink(it->path(), gone).string();
            if (gone) {
                continue;  // closed while listed
            }
            if (const auto bracket = target.find(":["); bracket != std::string::npos &&
                                                        target.rfind("anon_inode:", 0) != 0) {
                target.erase(bracket);
            }
            ++kinds[target];
        }
        return kinds;
    }

    // Once the start's web server answers (the last of what a start opens),
    // its descriptors when they stay the same for a while (a command it runs
    // holds its pipes for a moment, an answered connection closes after it).
    // It is asked for the Swagger UI's page, which is answered only once the
    // thread reading the UI's files at the start has read them all: one of
    // them open on a busy machine would otherwise count as held by the start.
    bool WebServerAnswers() const
    {
        const std::string created = "Web server created on port ";
        const std::string log = Log();
        const auto at = log.rfind(created);
        const int port = at == std::string::npos ? 0 : std::atoi(log.c_str() + at + created.size());
        return port > 0 && GetFromLoopback(port, "/swagger/ui").rfind("HTTP/1.1 ", 0) == 0;
    }
    std::map<std::string, int> SteadyDescriptors() const
    {
        EXPECT_TRUE(WaitFor([this] { return WebServerAnswers(); }, kProgramPatience)) << Log();
        std::map<std::string, int> last;
        int same = 0;
        WaitFor(
            [&] {
                const auto now = Descriptors();
                same = now == last ? same + 1 : 0;
                last = now;
                return same >= 5;
            },
            kProgramPatience);
        return last;
    }

    static std::string Listing(const std::map<std::string, int>& kinds)
    {
        std::ostringstream text;
        for (const auto& [target, count] : kinds) {
            text << count << " x " << target << "\n";
        }
        return text.str();
    }

    // When the process began (clock ticks since boot): an exec keeps it.
    std::string StartTime() const
    {
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int index = 3; index <= 22 && fields >> field; ++index) {
        }
        return field;
    }

    kesto::testing::TempDir workingDirectory;
};

// A record file damaged with its backup stops each start at the error screen,
// whose RESTART runs the program again: three starts in one process, each
// counted by the lines a start writes once, each holding what the first held.
TEST_F(RestartDescriptorsTest, EachStartAfterARestartHoldsTheDescriptorsOfTheFirst)
{
    Json::Value document;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "korvan-app-config.json"), document));
    document["WebServer"]["RestApiPort"] = 0;  // a free port each start, named in the log
    config.WriteFile("korvan-app-config.json", Json::writeString(Json::StreamWriterBuilder(), document));
    // Damaged with its backup before the first start: every start stops at the error screen.
    const std::string name = "instrument-components.json";
    config.WriteFile(name, "{\"Components\": [");
    config.WriteFile(name + ".-1", "{\"Components\": [");

    const std::string errorState = "Changing state: Entering first state Error";
    const std::string requested = "Restart requested: the program ends and starts again";
    // Written once by each start, to the terminal the process keeps across its restarts.
    const std::string started = "Private temporary directory: ";
    StartIn(workingDirectory.Path());
    ASSERT_TRUE(WaitForLogCount(errorState, 1)) << Log();
    const std::string startTime = StartTime();
    const auto first = SteadyDescriptors();
    ASSERT_GT(first.size(), 3U) << Listing(first);

    for (int start = 2; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_TRUE(korvan::testing::TouchRestartUntil([&] { return Occurrences(Log(), requested) >= start - 1; }))
            << Log();
        ASSERT_TRUE(WaitFor([&] { return Occurrences(Output(), started) >= start; }, kProgramPatience)) << Output();
        ASSERT_TRUE(WaitForLogCount(errorState, start)) << Log();
        ASSERT_FALSE(HasEnded()) << "the same process runs on";
        EXPECT_EQ(StartTime(), startTime) << "the same process runs on";
        EXPECT_EQ(Occurrences(Output(), started), start) << Output();

        // A descriptor handed on would be there beside the new start's own.
        ASSERT_TRUE(WaitFor([this] { return WebServerAnswers(); }, kProgramPatience)) << Log();
        std::map<std::string, int> now;
        EXPECT_TRUE(WaitFor(
            [&] {
                now = Descriptors();
                return now == first;
            },
            kProgramPatience))
            << "first start:\n" << Listing(first) << "this start:\n" << Listing(now);
    }
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));
    EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << endStatus;
}

}  // namespace
