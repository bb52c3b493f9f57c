/*
 * Tests file serving on real temporary directories. The fixture lays out two resource directories
 * with private files beside them, and its tests follow a name through ServeStaticFile to the file,
 * to index.html or to the built-in page. The Swagger test fills a directory, builds
 * SwaggerResources from it and then changes the disk to show that only the first reading counts.
 */
#include "korvan-logic/web/StaticFiles.h"

#include "korvan-logic/web/Endpoint.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"

namespace korvan::web {
namespace {

namespace fs = std::filesystem;

// Two resource directories as the instrument has them, and secrets beside them
// that no request may reach.
class StaticFilesTest : public ::testing::Test {
protected:
    // index.html exists only in res2, so each fallback also shows that the second resource
    // directory is searched. The directories have to exist before files are written into them.
    StaticFilesTest()
    {
        for (const char* sub : {"config", "tmp", "res", "res2", "res/app", "private"}) {
            fs::create_directories(dir_.Path() / sub);
        }
        dir_.WriteFile("res/app.js", "console.log(1);");
        dir_.WriteFile("res/app/main.js.map", "{}");
        dir_.WriteFile("res/font.woff2", "wOF2");
        dir_.WriteFile("res/Logo.PNG", "png");
        dir_.WriteFile("res/a b.html", "<p>blank</p>");
        dir_.WriteFile("res2/index.html", "<html>ui</html>");
        dir_.WriteFile("private/secret.txt", "secret");
        dir_.WriteFile("secret.html", "secret");
        locator_ = std::make_unique<FileLocator>(FileLocator::Paths{dir_ / "config", dir_ / "tmp", "/nowhere"});
        locator_->AddResourcePath(dir_ / "res");
        locator_->AddResourcePath(dir_ / "res2");
    }

    StaticFile Get(std::string_view tail) { return ServeStaticFile(*locator_, tail); }

    // Declared before locator_, so the directory is removed only after the locator is gone.
    kesto::testing::TempDir dir_;
    std::unique_ptr<FileLocator> locator_;
};

TEST_F(StaticFilesTest, FilesComeWithTheContentTypeOfTheirExtension)
{
    struct Case {
        const char* tail;
        const char* body;
        std::optional<std::string_view> type;
    };
    // "app/main.js.map" shows that the last extension counts. The two entries without a type are
    // still served with their own body, not replaced by index.html.
    const Case cases[] = {
        {"app.js", "console.log(1);", "text/javascript"},
        {"index.html", "<html>ui</html>", "text/html"},
        {"app/main.js.map", "{}", "application/json"},
        {"a b.html", "<p>blank</p>", "text/html"},
        {"font.woff2", "wOF2", std::nullopt},
        {"Logo.PNG", "png", std::nullopt},  // extensions match case-sensitively
    };
    for (const Case& c : cases) {
        const StaticFile file = Get(c.tail);
        EXPECT_EQ(file.body, c.body) << c.tail;
        EXPECT_EQ(file.contentType, c.type) << c.tail;
    }
    kesto::testing::LogCapture log;
    // Asked for again while the log is captured, since the requests in the loop ran before.
    Get("font.woff2");
    EXPECT_TRUE(log.Contains("StaticResources: Extension 'woff2' does not have an associated mimetype.."));
}

TEST_F(StaticFilesTest, AnyOtherNameGetsIndexHtmlWithoutContentType)
{
    // Each name fails at a different point: no such file, an empty name, a "?" taken as part of
    // the file name, and a directory.
    for (const char* tail : {"some/route/of/the/app", "", "app.js?v=2", "app"}) {
        const StaticFile file = Get(tail);
        EXPECT_EQ(file.body, "<html>ui</html>") << tail;
        EXPECT_FALSE(file.contentType) << tail;
    }
}

TEST_F(StaticFilesTest, NamesLeavingTheResourceDirectoriesNeverServeTheTarget)
{
    // A link inside the resource directory that points out of it, to a file and
    // to a directory holding one.
    fs::create_symlink(dir_.Path() / "private/secret.txt", dir_.Path() / "res/leak.txt");
    fs::create_symlink(dir_.Path() / "private", dir_.Path() / "res/out");
    // A link that stays inside is an ordinary resource.
    fs::create_symlink(dir_.Path() / "res/app.js", dir_.Path() / "res/alias.js");

    const std::string absolute = (dir_.Path() / "private/secret.txt").string();
    // The explicit lengths 11 and 15 keep the NUL inside the strings; without them each would end
    // in front of it. "./app.js" and "app/./main.js.map" would stay inside the directory, yet are
    // refused for their "." segment.
    const std::string tails[] = {
        "../secret.html",
        "../private/secret.txt",
        "../../../../../../etc/passwd",
        "app/../../secret.html",
        "./app.js",
        "app/./main.js.map",
        "..",
        absolute,
        "/etc/passwd",
        std::string("app.js\0.png", 11),
        std::string("../secret.html\0", 15),
        "leak.txt",
        "out/secret.txt",
        "out",
        "app",  // a directory, not a file
    };
    for (const std::string& tail : tails) {
        // Checked on its own, because the index page below would also appear if the path had
        // resolved and only the read had failed.
        EXPECT_TRUE(ResolveStaticFile(*locator_, tail).empty()) << tail;
        const StaticFile file = Get(tail);
        EXPECT_EQ(file.body, "<html>ui</html>") << tail;
        EXPECT_FALSE(file.contentType) << tail;
    }
    // The file locator never answers with a symbolic link, not even one that
    // stays inside the resource directory.
    EXPECT_EQ(Get("alias.js").body, "<html>ui</html>");
}

TEST_F(StaticFilesTest, WithoutIndexHtmlTheBuiltInPageAnswers)
{
    // This is the only index.html in the fixture, so both the requested name and the fallback
    // fail.
    fs::remove(dir_.Path() / "res2/index.html");
    const StaticFile file = Get("nope");
    EXPECT_EQ(file.body, kBuiltInNotFoundPage);
    EXPECT_FALSE(file.contentType);
    EXPECT_NE(file.body.find("<title>Error 404</title>"), std::string::npos);
    EXPECT_NE(file.body.find("Page not found!"), std::string::npos);
    EXPECT_NE(file.body.find(R"(<a href="/swagger/ui">Try Swagger</a>)"), std::string::npos);
}

// Covers a listed file that is ordinary, empty, large, missing, a link or a directory, and a file
// that is not on the list.
TEST(SwaggerResources, ReadsOnlyTheUiFilesAndOnlyOnce)
{
    kesto::testing::TempDir dir;
    fs::create_directories(dir.Path() / "ui");
    dir.WriteFile("ui/index.html", "<html>swagger</html>");
    dir.WriteFile("ui/swagger-ui-bundle.js", "bundle");
    dir.WriteFile("ui/oauth2-redirect.html", "");
    // Every byte value, repeated past a read buffer: the file comes back as it was.
    std::string map;
    // 7919 is odd, so any 256 consecutive steps give all 256 byte values. 70000 bytes exceed the
    // 65536 of both the read buffer and one inflated part, so reading and streaming each need more
    // than one round.
    for (int i = 0; i < 70000; ++i) {
        map += static_cast<char>((i * 7919) % 256);
    }
    dir.WriteFile("ui/swagger-ui.js.map", map);
    dir.WriteFile("ui/other.txt", "not a UI file");
    dir.WriteFile("outside.css", "secret");
    // A link and, below it, a directory under names from the fixed list: the names alone must not
    // be enough to have them kept.
    fs::create_symlink(dir.Path() / "outside.css", dir.Path() / "ui/swagger-ui.css");
    fs::create_directories(dir.Path() / "ui/swagger-ui.js");
    kesto::testing::LogCapture log;
    // The files are read here, so everything expected from Read has to be on disk by now.
    const SwaggerResources resources((dir.Path() / "ui").string());
    EXPECT_TRUE(log.Contains("Swagger UI file missing or unreadable: " + (dir.Path() / "ui/favicon-16x16.png").string()));
    EXPECT_FALSE(log.Contains("ui/index.html"));

    const auto index = resources.Read("index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->body, "<html>swagger</html>");
    EXPECT_EQ(index->contentType, "text/html");
    const auto empty = resources.Read("oauth2-redirect.html");
    // An empty file is kept and must differ from a missing one, which gives no value at all.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, "");
    const auto sourceMap = resources.Read("swagger-ui.js.map");
    ASSERT_TRUE(sourceMap);
    // Compared inside EXPECT_TRUE so that a failure prints the size rather than 70000 raw bytes.
    EXPECT_TRUE(sourceMap->body == map) << sourceMap->body.size();
    EXPECT_EQ(sourceMap->contentType, "application/json");
    // Sent as a body made as it is sent, a part at a time, the same bytes.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"swagger-ui.js.map", map}, {"index.html", "<html>swagger</html>"}, {"oauth2-redirect.html", ""}}) {
        // No owner is needed, because resources outlives the source in this loop.
        const auto streamed = resources.Stream(name, nullptr);
        ASSERT_TRUE(streamed) << name;
        EXPECT_EQ(streamed->body->Size(), bytes.size()) << name;
        std::string body;
        // The empty file must drain successfully too, although its source has no part to give.
        EXPECT_TRUE(DrainSource(*streamed->body, body)) << name;
        EXPECT_TRUE(body == bytes) << name;
    }
    EXPECT_EQ(resources.Stream("swagger-ui.js.map", nullptr)->contentType, "application/json");
    EXPECT_FALSE(resources.Stream("other.txt", nullptr));
    // What was read at the start is what is served: the disk is not read again.
    dir.WriteFile("ui/index.html", "changed");
    EXPECT_EQ(resources.Read("index.html")->body, "<html>swagger</html>");
    // This listed file was missing at the start, so adding it now must not make it available.
    dir.WriteFile("ui/favicon-16x16.png", "png");
    fs::remove(dir.Path() / "ui/swagger-ui-bundle.js");
    EXPECT_EQ(resources.Read("swagger-ui-bundle.js")->body, "bundle");
    // In order: added too late, a link, a directory, not on the list, a path leading outside, an
    // empty name, and a listed name with a directory in front.
    for (const char* name : {"favicon-16x16.png", "swagger-ui.css", "swagger-ui.js", "other.txt", "../outside.css",
                             "", "ui/index.html"}) {
        EXPECT_FALSE(resources.Read(name)) << name;
    }
    // A default-constructed object keeps no files, so even a listed name gives nothing.
    EXPECT_FALSE(SwaggerResources().Read("index.html"));
}

}  // namespace
}  // namespace korvan::web
