#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"

namespace {

namespace fs = std::filesystem;
using korvan::FileLocator;

// A tree standing for the instrument: the configuration directory, a read-only
// factory directory, a development directory, packaged resources and a base for
// temporary files.
class FileLocatorTest : public ::testing::Test {
protected:
    FileLocatorTest()
    {
        for (const char* sub : {"config", "etc", "dev", "res", "tmp"}) {
            fs::create_directories(dir_.Path() / sub);
        }
        locator_ = std::make_unique<FileLocator>(
            FileLocator::Paths{dir_ / "config", dir_ / "tmp", "/usr/share/locale"});
        locator_->AddSearchPath(dir_ / "etc");
        locator_->AddResourcePath(dir_ / "res");
    }
    std::string P(const std::string& name) const { return dir_ / name; }

    kesto::testing::TempDir dir_;
    std::unique_ptr<FileLocator> locator_;
};

TEST_F(FileLocatorTest, TheConfigurationDirectoryWinsAndIsTheOnlyWritablePath)
{
    dir_.WriteFile("etc/both.json", "{}");
    dir_.WriteFile("config/both.json", "{}");
    dir_.WriteFile("etc/factory.json", "{}");
    dir_.WriteFile("dev/both.json", "{}");
    locator_->AddSearchPath(P("dev"));

    EXPECT_EQ(locator_->GetWritableSearchPath(), P("config") + "/");
    EXPECT_EQ(locator_->GetFilePath("both.json"), P("config/both.json"));
    // The factory copy, once asked for, replaces the remembered one.
    EXPECT_EQ(locator_->GetReadOnlyFilePath("both.json"), P("etc/both.json"));
    EXPECT_EQ(locator_->GetFilePath("both.json"), P("etc/both.json"));
    // Writes still go to the configuration directory.
    EXPECT_EQ(locator_->GetWritableFilePath("both.json"), P("config/both.json"));

    // A file found only in a read-only path is written, and from then on found, in the configuration directory.
    EXPECT_EQ(locator_->GetFilePath("factory.json"), P("etc/factory.json"));
    EXPECT_EQ(locator_->GetWritableFilePath("factory.json"), P("config/factory.json"));
    EXPECT_TRUE(locator_->FindFile("factory.json"));
    EXPECT_EQ(locator_->GetFilePath("factory.json"), P("config/factory.json"));
    EXPECT_EQ(locator_->GetWritableFilePath("new.json"), P("config/new.json"));
}

TEST_F(FileLocatorTest, AFileInTmpIsFoundOnlyWhenTmpIsGivenForDevelopment)
{
    const std::string name = "korvan-locator-test-" + std::to_string(getpid()) + ".json";
    const std::string planted = "/tmp/" + name;
    std::ofstream(planted) << "{}";
    EXPECT_FALSE(locator_->FindFile(name));
    EXPECT_EQ(locator_->GetFilePath(name), "");

    locator_->AddSearchPath("/tmp");  // what -d /tmp does
    EXPECT_EQ(locator_->GetFilePath(name), planted);
    EXPECT_EQ(locator_->GetWritableFilePath(name), P("config/" + name));
    fs::remove(planted);
}

TEST_F(FileLocatorTest, NamesLeavingTheirDirectoryAreRefused)
{
    dir_.WriteFile("secret.json", "{}");
    dir_.WriteFile("res/page.html", "x");
    fs::create_symlink(dir_.Path() / "secret.json", dir_.Path() / "res/escape.json");
    fs::create_symlink(dir_.Path(), dir_.Path() / "config/up");
    kesto::testing::LogCapture log;
    for (const std::string& name : std::vector<std::string>{"../secret.json", "config/../../secret.json", "..", P("secret.json"), "/etc/passwd", "a/../../x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(locator_->FindFile(name));
        EXPECT_EQ(locator_->GetReadOnlyFilePath(name), "");
        EXPECT_EQ(locator_->GetWritableFilePath(name), "");
        EXPECT_EQ(locator_->GetResourceFilePath(name), "");
        EXPECT_EQ(locator_->GetResourcePath(name), "");
        EXPECT_EQ(locator_->GetTemporaryFilePath(name), "");
        EXPECT_FALSE(locator_->GetTemporaryPath(name).has_value());
    }
    EXPECT_TRUE(log.Contains("Refused file name: ../secret.json"));
    // Links that lead out of a directory are not followed.
    EXPECT_EQ(locator_->GetResourceFilePath("escape.json"), "");
    EXPECT_EQ(locator_->GetFilePath("up/secret.json"), "");
    EXPECT_EQ(locator_->GetResourceFilePath("page.html"), P("res/page.html"));
}

// A link is never found, wherever it points: whoever opens the answer would
// follow it, and an archiver would store what it points to.
TEST_F(FileLocatorTest, LinksAreNeverFound)
{
    dir_.WriteFile("outside.json", "{\"secret\":1}");
    dir_.WriteFile("config/real.json", "{}");
    dir_.WriteFile("etc/factory.json", "{}");
    dir_.WriteFile("res/page.html", "x");
    fs::create_symlink(dir_.Path() / "outside.json", dir_.Path() / "config/instrument-settings.json");
    fs::create_symlink("real.json", dir_.Path() / "config/inside.json");
    fs::create_symlink(dir_.Path() / "outside.json", dir_.Path() / "etc/planted.json");
    fs::create_symlink("page.html", dir_.Path() / "res/alias.html");
    for (const char* name : {"instrument-settings.json", "inside.json", "planted.json"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(locator_->FindFile(name));
        EXPECT_EQ(locator_->GetFilePath(name), "");
        EXPECT_EQ(locator_->GetReadOnlyFilePath(name), "");
    }
    EXPECT_EQ(locator_->GetResourceFilePath("alias.html"), "");
    // Writing replaces the link in the configuration directory, never goes through it.
    EXPECT_EQ(locator_->GetWritableFilePath("instrument-settings.json"), P("config/instrument-settings.json"));

    // A file already found and then replaced by a link is not answered either.
    ASSERT_EQ(locator_->GetFilePath("real.json"), P("config/real.json"));
    ASSERT_EQ(locator_->GetReadOnlyFilePath("factory.json"), P("etc/factory.json"));
    ASSERT_EQ(locator_->GetResourceFilePath("page.html"), P("res/page.html"));
    for (const char* name : {"config/real.json", "etc/factory.json", "res/page.html"}) {
        fs::remove(dir_.Path() / name);
        fs::create_symlink(dir_.Path() / "outside.json", dir_.Path() / name);
    }
    EXPECT_EQ(locator_->GetFilePath("real.json"), "");
    EXPECT_EQ(locator_->GetFilePath("factory.json"), "");
    EXPECT_EQ(locator_->GetResourceFilePath("page.html"), "");
}

TEST_F(FileLocatorTest, ResourcesNeverAnswerWithConfigurationFiles)
{
    dir_.WriteFile("config/instrument-secret-settings.json", "{}");
    dir_.WriteFile("res/images/a.svg", "<svg/>");
    fs::create_directories(dir_.Path() / "res/korvan-swagger-res");
    ASSERT_TRUE(locator_->FindFile("instrument-secret-settings.json"));
    EXPECT_EQ(locator_->GetResourceFilePath("instrument-secret-settings.json"), "");
    EXPECT_EQ(locator_->GetResourceFilePath("images/a.svg"), P("res/images/a.svg"));
    EXPECT_EQ(locator_->GetResourcePath("korvan-swagger-res/"), P("res/korvan-swagger-res/"));
    EXPECT_EQ(locator_->GetResourcePath("images/a.svg"), "");
    // A name found in the resources is not taken for a configuration file either.
    EXPECT_FALSE(locator_->FindFile("images/a.svg"));
}

TEST_F(FileLocatorTest, TemporaryFilesLiveInAPrivateDirectory)
{
    const std::string file = locator_->GetTemporaryFilePath("a.json");
    ASSERT_FALSE(file.empty());
    const fs::path privateDir = fs::path(file).parent_path();
    EXPECT_EQ(privateDir.parent_path(), dir_.Path() / "tmp");
    struct stat info {};
    ASSERT_EQ(stat(privateDir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto exportDir = locator_->GetTemporaryPath("export");
    ASSERT_TRUE(exportDir.has_value());
    EXPECT_EQ(*exportDir, privateDir.string() + "/export/");
    EXPECT_TRUE(fs::is_directory(*exportDir));

    locator_.reset();
    EXPECT_FALSE(fs::exists(privateDir));
}

TEST_F(FileLocatorTest, AWorkingDirectoryIsEmptiedAtStartAndOnlyAPrivateOneIsTaken)
{
    const fs::path base = dir_.Path() / "tmp";
    // What a crashed run left: a plain export and an upload's partial file.
    fs::create_directories(base / "work/web-export-Ab12Cd");
    fs::create_directories(base / "work/web-uploads");
    std::ofstream(base / "work/web-export-Ab12Cd/audit-trail.xml") << "<AuditTrail/>";
    std::ofstream(base / "work/web-uploads/upload-Xy34Zw") << "half an archive";
    std::ofstream(base / "outside") << "kept";
    fs::create_symlink(base / "outside", base / "work/link");
    fs::permissions(base / "work", fs::perms::owner_all);
    fs::create_directories(base / "open");
    fs::permissions(base / "open", fs::perms::all);
    fs::create_symlink(base / "work", base / "linked");
    std::ofstream(base / "file") << "x";

    const struct {
        const char* name;
        bool taken;
    } cases[] = {{"work", true}, {"new", true}, {"open", false}, {"linked", false}, {"file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileLocator locator(FileLocator::Paths{dir_ / "config", base.string(), "/usr/share/locale"});
        EXPECT_EQ(locator.UseWorkingDirectory((base / c.name).string()), c.taken);
        const fs::path scratch = fs::path(locator.GetTemporaryFilePath("a")).parent_path();
        EXPECT_EQ(scratch == base / c.name, c.taken) << scratch;
        if (c.taken) {
            EXPECT_TRUE(fs::is_empty(scratch));
            struct stat info {};
            ASSERT_EQ(stat(scratch.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
    }
    EXPECT_EQ(kesto::ReadFileToString((base / "outside").string()).value_or(""), "kept");
    EXPECT_TRUE(fs::exists(base / "file"));
}

TEST_F(FileLocatorTest, LookUpsAreRememberedAndMissingPathsSkipped)
{
    kesto::testing::LogCapture log;
    EXPECT_FALSE(locator_->FindFile(""));
    EXPECT_TRUE(log.Entries().empty());

    dir_.WriteFile("etc/a.json", "{}");
    ASSERT_TRUE(locator_->FindFile("a.json"));
    fs::remove(dir_.Path() / "etc/a.json");
    EXPECT_TRUE(locator_->FindFile("a.json"));

    EXPECT_FALSE(locator_->FindFile("nowhere.json"));
    EXPECT_TRUE(log.Contains("Unable to find File: nowhere.json"));

    locator_->AddSearchPath(P("missing"));
    EXPECT_TRUE(log.Contains("Search Path: " + P("missing") + "/ does not exist!"));
    locator_->SetLocalePath(P("missing"));
    EXPECT_EQ(locator_->GetLocalePath(), "/usr/share/locale");
    locator_->SetLocalePath(P("res"));
    EXPECT_EQ(locator_->GetLocalePath(), P("res"));

    // Without a configuration directory nothing is writable.
    FileLocator readOnly(FileLocator::Paths{P("missing"), P("tmp"), "/usr/share/locale"});
    readOnly.AddSearchPath(P("etc"));
    EXPECT_EQ(readOnly.GetWritableSearchPath(), "");
    EXPECT_EQ(readOnly.GetWritableFilePath("a.json"), "");
}

}  // namespace
