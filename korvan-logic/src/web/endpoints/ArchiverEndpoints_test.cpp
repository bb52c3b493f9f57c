#include <gmock/gmock.h>
#include <sodium.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>
#include <json/writer.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/FileUtils.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/settings/ZipArchiveReader.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
namespace fs = std::filesystem;

// A head that answers the power request when the test says so, with the data a dump reads.
class DumpHead : public CalibratedHead {
public:
    void TurnOnSimpleHead(PowerStateCallback callback) override { pending = std::move(callback); }
    std::optional<gas::ConfigurationData> GetConfiguration() override { return gas::ConfigurationData{}; }
    std::optional<gas::AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override
    {
        return gas::AdjustmentOfAmbientSensorData{"lab", 1.5F};
    }
    PowerStateCallback pending;
};

// One member of a hand-made archive, stored as it is.
struct Member {
    std::string name;
    std::string data;
    bool link = false;
};

void Put16(std::string& out, unsigned value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// A ZIP archive as any tool could write it, names and modes as given.
std::string StoredZip(const std::vector<Member>& members)
{
    std::string out;
    std::string directory;
    for (const auto& member : members) {
        const auto crc = settings::ZipCrc32(reinterpret_cast<const std::uint8_t*>(member.data.data()), member.data.size());
        const auto offset = static_cast<std::uint32_t>(out.size());
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, 0x21);
        Put32(out, crc);
        Put32(out, static_cast<std::uint32_t>(member.data.size()));
        Put32(out, static_cast<std::uint32_t>(member.data.size()));
        Put16(out, static_cast<unsigned>(member.name.size()));
        Put16(out, 0);
        out += member.name + member.data;

        Put32(directory, 0x02014b50);
        Put16(directory, (3 << 8) | 20);
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0x21);
        Put32(directory, crc);
        Put32(directory, static_cast<std::uint32_t>(member.data.size()));
        Put32(directory, static_cast<std::uint32_t>(member.data.size()));
        Put16(directory, static_cast<unsigned>(member.name.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, static_cast<std::uint32_t>(member.link ? 0120777 : 0100600) << 16);
        Put32(directory, offset);
        directory += member.name;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<unsigned>(members.size()));
    Put16(out, static_cast<unsigned>(members.size()));
    Put32(out, static_cast<std::uint32_t>(directory.size()));
    Put32(out, directoryOffset);
    Put16(out, 0);
    return out;
}

// Turns a member into a symbolic link by its Unix mode, after the archive was
// signed: the signature covers names and data, not modes.
std::string WithLinkMember(std::string bytes, const std::string& name)
{
    const std::string central("PK\x01\x02", 4);
    for (auto at = bytes.find(central); at != std::string::npos; at = bytes.find(central, at + 4)) {
        const std::size_t length = static_cast<unsigned char>(bytes[at + 28]) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 29])) << 8;
        if (bytes.compare(at + 46, length, name) == 0) {
            bytes[at + 5] = 3;
            std::string mode;
            Put32(mode, static_cast<std::uint32_t>(0120777) << 16);
            bytes.replace(at + 38, 4, mode);
        }
    }
    return bytes;
}

class ArchiverRoutesTest : public RoutesTest {
protected:
    // oneTrail: every row goes into the real trail, the routes' own rows too,
    // and the trail names users, as in the application.
    explicit ArchiverRoutesTest(bool oneTrail = false) :
        RoutesTest([this, oneTrail](core::AppComponents::Members& members, const fs::path& dir) {
            if (oneTrail) {
                members.audittrailWriter = store_;
            }
            fs::create_directories(dir / "config");
            kesto::WriteToFile((dir / "config/instrument-components.json").string(),
                               std::string(R"({"Components": {}})"));
            auto locator = std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir.string(), ""});
            auto files = std::make_shared<FileRepository>(locator, nullptr, nullptr);
            settings = std::make_shared<Settings>(
                members.mainloop, files->GetJsonFile("instrument-settings.json", false),
                files->GetJsonFile("instrument-settings-validation.json", false),
                files->GetJsonFile("instrument-secret-settings.json", false),
                files->GetJsonFile("instrument-secret-settings-validation.json", false), members.audittrailWriter,
                nullptr);
            settings->GetSettingsRepository()->SaveSettings();
            members.settings = settings;
            // The user manager with these settings behind it, as the application
            // has it: a site change and a login act on them. Without the login
            // service, which lets one login in at a time: a test that needs it
            // gives it. A user administrator may make user keys for service
            // engineers, signed with the instrument's service key pair.
            kesto::Binary servicePublic(crypto_sign_PUBLICKEYBYTES);
            kesto::Binary serviceSecret(crypto_sign_SECRETKEYBYTES);
            crypto_sign_keypair(servicePublic.data(), serviceSecret.data());
            config_["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
            config_["UserManager"]["ServiceKey"] = kesto::BinaryToHexString(servicePublic);
            config_["UserManager"]["ServicePrivateKey"] = kesto::BinaryToHexString(serviceSecret);
            UseUsersOfTheTrail(members);
            userManager->SetLoginService(nullptr);
            auto versions = std::make_shared<VersionInfo>(dir.string());
            versions->ReadVersions();
            auto head = std::make_shared<DumpHead>();
            members.simpleHeadController = head;
            members.versionInfo = versions;
            members.fileRepository = files;
            members.archiver = std::make_shared<Archiver>(settings, versions, members.reportStore, members.deviceKeys,
                                                          members.samplingArchive, files, files, members.loginService,
                                                          members.userManager, head, members.mainloop);
            members.archiver->WriteInBackground();
        })
    {
        if (oneTrail) {
            store_->SetUserSources(loginService, userManager);
        }
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        controller->ChangeToDomainMenuScreen();
        Run();
        // Uploads and downloads need the server's private directories.
        RestartWithResources();
    }

    DumpHead& Head() { return static_cast<DumpHead&>(*components->GetSimpleHeadController()); }
    Json::Value Approved();
    std::vector<std::string> RestoreRows(std::size_t since);
    kesto::SettingsNode& Tree() { return components->GetSettings()->GetSettingsRepository()->GetSettings(); }

    HttpAnswer Upload(const std::string& path, const std::string& bytes, const std::string& headers)
    {
        return Call(Post(path, bytes, "Content-Type: application/zip\r\n" + headers));
    }

    // Files the upload and download directories still hold.
    std::size_t LeftInPrivateDirectories()
    {
        std::size_t count = 0;
        for (const char* name : {"web-uploads", "web-downloads"}) {
            const auto folder = locator_->GetTemporaryPath(name);
            for (const auto& entry : fs::recursive_directory_iterator(*folder)) {
                count += entry.is_directory() ? 0 : 1;
            }
        }
        return count;
    }

    // A backup of these settings texts signed with keys of the caller's choosing.
    std::string BackupSignedWith(const settings::DeviceKeys& keys, const std::string& settingsText)
    {
        return ArchiveSignedWith(keys, {{"instrument-settings.json", settingsText},
                                        {"instrument-versions.json", R"({"Versions":{}})"}});
    }

    static settings::DeviceKeys ForeignKeys()
    {
        kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
        kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        return settings::DeviceKeys(secretKey, publicKey);
    }

    bool VerifiesWithOwnKey(const std::string& bytes)
    {
        dir_.WriteFile("check.zip", bytes);
        return settings::SignedArchive((dir_ / "check.zip")).IsSignatureValid({keys_->GetPublicKey()});
    }
};

TEST_F(ArchiverRoutesTest, ABackupRestoresTheSettingsAndAForeignOneChangesNothing)
{
    const auto eve = Session("eve", kesto::UserType::kServiceEngineer);
    ASSERT_TRUE(Tree().SetValue<std::string>("InstrumentLabel", "Lab 1"));
    ASSERT_TRUE(components->GetSettings()->GetSettingsRepository()->SaveSettings());

    const auto backup = Call(Get("/api/archiver/backup", eve));
    ASSERT_EQ(backup.status, 200) << backup.body;
    EXPECT_TRUE(VerifiesWithOwnKey(backup.body));
    EXPECT_EQ(Call(Post("/api/archiver/restore", "", eve)).body, "Unable to restore") << "nothing prepared";

    ASSERT_TRUE(Tree().SetValue<std::string>("InstrumentLabel", "Lab 2"));
    const auto prepared = Upload("/api/archiver/prepare-restore", backup.body, eve);
    ASSERT_EQ(prepared.body, R"({"result":2})");
    // The next backup writes a file of its own: the prepared restore keeps what was uploaded.
    ASSERT_EQ(Call(Get("/api/archiver/backup", eve)).status, 200);
    ASSERT_EQ(Call(Post("/api/archiver/restore", "", eve)).body, "OK");
    EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), "Lab 1");

    // The same settings signed by another key, and a trusted backup prepared
    // before it: the failed preparation leaves nothing to restore.
    const auto settingsText = kesto::ReadFileToString(dir_ / "config/instrument-settings.json").value_or("");
    ASSERT_THAT(settingsText, ::testing::HasSubstr("Lab 1"));
    ASSERT_TRUE(Tree().SetValue<std::string>("InstrumentLabel", "Lab 3"));
    ASSERT_EQ(Upload("/api/archiver/prepare-restore", backup.body, eve).body, R"({"result":2})");
    const auto foreign = Upload("/api/archiver/prepare-restore", BackupSignedWith(ForeignKeys(), settingsText), eve);
    EXPECT_EQ(foreign.status, 500);
    EXPECT_EQ(foreign.body, "Settings archive has invalid signature");
    EXPECT_EQ(Call(Post("/api/archiver/restore", "", eve)).body, "Unable to restore");
    EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), "Lab 3");
    EXPECT_EQ(LeftInPrivateDirectories(), 0U);
}

// An export's row is the record that the file left the instrument: a trail
// that refuses it has the export hand nothing out.
TEST_F(ArchiverRoutesTest, AnExportWhoseRowTheTrailRefusesHandsNothingOut)
{
    const auto eve = Session("eve", kesto::UserType::kServiceEngineer);
    ASSERT_EQ(Call(Get("/api/archiver/backup", eve)).status, 200) << "on a trail that takes it";
    // Every commit of the trail is turned into a rollback, as a medium that
    // refuses writes has it; the archive's own file is written.
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), [](void*) { return 1; }, nullptr);
    const auto refused = Call(Get("/api/archiver/backup", eve));
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), nullptr, nullptr);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.find("PK"), std::string::npos) << "an archive was handed out";
}

TEST_F(ArchiverRoutesTest, HostileOrOversizedUploadsWriteNothingOutsideTheirOwnFile)
{
    const auto eve = Session("eve", kesto::UserType::kServiceEngineer);
    const std::string settingsText = R"({"Settings":{"InstrumentLabel":"Evil"}})";
    const std::string versionsText = R"({"Versions":{}})";
    const auto signature = settings::SignedArchive::PrepareSignature("../x", settingsText, *keys_, 1 << 20);
    ASSERT_TRUE(signature);
    const std::vector<std::vector<Member>> hostile = {
        {{"../x", settingsText},
         {"zip-signature.sig", std::string(signature->signature.begin(), signature->signature.end())},
         {"zip-public-key.der", std::string(signature->publicKeyDer.begin(), signature->publicKeyDer.end())}},
        {{"/tmp/x", settingsText}, {"instrument-versions.json", versionsText}},
    };
    // The same members signed with the instrument's key, one of them a link.
    dir_.WriteFile("link.zip", StoredZip({{"instrument-settings.json", dir_ / "x"},
                                          {"instrument-versions.json", versionsText}}));
    ASSERT_TRUE(settings::SignedArchive(dir_ / "link.zip").CreateAndAddSignature(*keys_));
    const auto linked = WithLinkMember(kesto::ReadFileToString(dir_ / "link.zip").value_or(""), "instrument-settings.json");
    const auto label = Tree().GetValue<std::string>("InstrumentLabel");
    const bool tmpXExisted = fs::exists("/tmp/x");
    std::vector<std::string> uploads = {linked};
    for (const auto& members : hostile) {
        uploads.push_back(StoredZip(members));
    }
    for (const auto& upload : uploads) {
        const auto answer = Upload("/api/archiver/prepare-restore", upload, eve);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, "Settings archive has invalid signature");
    }
    EXPECT_EQ(Call(Post("/api/archiver/restore", "", eve)).status, 500);
    EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), label);
    EXPECT_EQ(fs::exists("/tmp/x"), tmpXExisted);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path())) {
        if (entry.path().filename() == "x" || entry.is_symlink()) {
            ADD_FAILURE() << "unpacked: " << entry.path();
        }
    }

    // Over the cap: refused before it is read, no file left.
    const auto big = Upload("/api/archiver/prepare-restore", std::string(4 * 1024 * 1024 + 1, 'z'), eve);
    EXPECT_EQ(big.status, 413);
    // Without a session the upload is refused before its body counts.
    EXPECT_EQ(Upload("/api/archiver/local-user-list", "PK", "").status, 401);
    EXPECT_EQ(LeftInPrivateDirectories(), 0U);
}

TEST_F(ArchiverRoutesTest, TheServiceDumpIsFollowedAndDownloadedOnce)
{
    const auto eve = Session("eve", kesto::UserType::kServiceEngineer);
    const auto progress = [&] { return Parse(Call(Get("/api/archiver/servicedump/progress", eve)).body)["status"]; };
    EXPECT_EQ(progress(), 0);
    EXPECT_EQ(Call(Get("/api/archiver/servicedump/download", eve)).body, "ErrMsg:Service dump was not finished");

    ASSERT_EQ(Call(Get("/api/archiver/servicedump/start", eve)).body, "OK");
    EXPECT_EQ(progress(), 1);
    EXPECT_EQ(Call(Get("/api/archiver/servicedump/start", eve)).body, "OK") << "the running dump goes on";
    ASSERT_TRUE(Head().pending);
    Head().pending(SimpleHeadPowerStateId::Ready);
    int polls = 0;
    while (progress() != 2 && ++polls < 600) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Run();
    }
    ASSERT_EQ(progress(), 2);

    const auto dump = Call(Get("/api/archiver/servicedump/download", eve));
    ASSERT_EQ(dump.status, 200);
    EXPECT_TRUE(VerifiesWithOwnKey(dump.body));
    EXPECT_EQ(progress(), 0);
    EXPECT_EQ(Call(Get("/api/archiver/servicedump/download", eve)).body, "ErrMsg:Service dump was not finished");

    // A later dump that fails is said to have failed: the earlier dump's
    // archive is not handed out in its place.
    ASSERT_EQ(Call(Get("/api/archiver/servicedump/start", eve)).body, "OK");
    ASSERT_TRUE(Head().pending);
    Head().pending(SimpleHeadPowerStateId::TurnedOff);
    Run();
    ASSERT_EQ(progress(), 2);
    const auto failed = Call(Get("/api/archiver/servicedump/download", eve));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "ErrMsg:Service dump failed");
}

TEST_F(ArchiverRoutesTest, SignatureChecksTrustOnlyTheInstrumentsOwnSignatures)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    for (int i = 0; i < 20; ++i) {
        store_->Write(report::IAudittrailWriter::kCategoryTechnical, "entry " + std::to_string(i));
    }
    const auto report = Call(Post("/api/report/export", "{}", Bearer(ada.first)));
    ASSERT_EQ(report.status, 200) << report.body;
    const auto check = [this](const std::string& bytes) {
        return Call(Post("/api/archiver/check-signature", bytes, "Content-Type: application/octet-stream\r\n")).body;
    };
    EXPECT_EQ(check(report.body), R"({"result":true})");
    std::string tampered = report.body;
    tampered[tampered.size() / 3] ^= 0x20;
    EXPECT_EQ(check(tampered), R"({"result":false})");
    EXPECT_EQ(check(BackupSignedWith(ForeignKeys(), "{}")), R"({"result":false})") << "consistent but foreign";

    // The document inside, announced as XML: verified as signed XML once.
    dir_.WriteFile("report.zip", report.body);
    std::string error;
    const auto reader = settings::ZipArchiveReader::Open(dir_ / "report.zip", {}, &error);
    ASSERT_TRUE(reader) << error;
    const auto xml = reader->ReadMember(0, &error);
    ASSERT_TRUE(xml);
    const std::string document(xml->begin(), xml->end());
    const auto announce = [this](const std::string& name) {
        return Call(Post("/api/archiver/prepare-check-signature", R"({"fileName":")" + name + R"("})"));
    };
    EXPECT_EQ(announce("Report.XML").body, "OK");
    EXPECT_EQ(check(document), R"({"result":true})");
    EXPECT_EQ(check(document), R"({"result":false})") << "the announcement holds for one check";
    EXPECT_EQ(announce("backup.tar.gz").status, 415);
    EXPECT_EQ(check(report.body), R"({"result":true})");
    EXPECT_EQ(announce("nodot").body, "ErrMsg:Fileformat not supported");
    EXPECT_EQ(announce("x.xml").status, 200);
    std::string edited = document;
    edited.replace(edited.find("entry 1"), 7, "entry 9");
    EXPECT_EQ(check(edited), R"({"result":false})");
    EXPECT_EQ(LeftInPrivateDirectories(), 0U);
}

// The client's verify says which of the two failed when a file does not
// verify: its signature, or the trust in the instrument that signed it.
// Another instrument's export verifies once its key is among the trusted ones.
TEST_F(ArchiverRoutesTest, TheClientsVerifyTellsAFailedSignatureFromAnUntrustedSigner)
{
    if (std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the client needs python3-nacl";
    }
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    for (int i = 0; i < 20; ++i) {
        store_->Write(report::IAudittrailWriter::kCategoryTechnical, "entry " + std::to_string(i));
    }
    const auto report = Call(Post("/api/report/export", "{}", Bearer(ada.first)));
    ASSERT_EQ(report.status, 200) << report.body;
    dir_.WriteFile("report.zip", report.body);
    std::string error;
    const auto reader = settings::ZipArchiveReader::Open(dir_ / "report.zip", {}, &error);
    ASSERT_TRUE(reader) << error;
    const auto xml = reader->ReadMember(0, &error);
    ASSERT_TRUE(xml) << error;
    const std::string document(xml->begin(), xml->end());

    // What another instrument exports: the same document and archive, signed with its key.
    const auto other = ForeignKeys();
    const auto otherKey = kesto::BinaryToHexString(other.GetPublicKey());
    const auto replaceElement = [](std::string& text, const std::string& name, const std::string& content) {
        const auto from = text.find("<" + name + ">") + name.size() + 2;
        text.replace(from, text.find("</" + name + ">") - from, content);
    };
    std::string otherDocument = document;
    const auto begin = otherDocument.find("<entries ");
    const auto end = otherDocument.find("</entries>") + std::string("</entries>").size();
    ASSERT_NE(begin, std::string::npos);
    kesto::Binary signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(otherDocument.data() + begin), end - begin,
                         other.GetPrivateKey().data());
    replaceElement(otherDocument, "SignatureValue", kesto::EncodeBase64(signature));
    replaceElement(otherDocument, "DEREncodedKeyValue", kesto::EncodeBase64(other.GetPublicKeyDer()));
    const std::string otherArchive = ArchiveSignedWith(other, {{"audit-trail.xml", document}});

    std::string tampered = report.body;
    tampered[tampered.size() / 3] ^= 0x20;
    std::string edited = document;
    edited.replace(edited.find("entry 1"), 7, "entry 9");

    const std::string valid = "signature valid";
    const std::string fails = "signature NOT valid: the signature does not hold (the file was changed after it "
                              "was signed, or is no signed export)";
    const std::string untrusted = "signature NOT valid here: the signature holds, but the instrument that signed it "
                                  "is not trusted by this one (its key is neither this instrument's own nor among its "
                                  "\"TrustedInstrumentKeys\"): " + otherKey;
    struct Case {
        std::string file;
        std::string bytes;
        int exitStatus;
        std::string printed;
    };
    const auto verify = [this](const Case& c) {
        SCOPED_TRACE(c.file);
        dir_.WriteFile(c.file, c.bytes);
        const auto [status, output] = RunWebClient(server_->GetPort(), "", "verify '" + (dir_ / c.file) + "'");
        EXPECT_EQ(status, c.exitStatus) << output;
        EXPECT_EQ(output.substr(0, output.find('\n')), c.printed) << output;
    };
    for (const auto& c : std::vector<Case>{{"own.zip", report.body, 0, valid},
                                           {"tampered.zip", tampered, 1, fails},
                                           {"other.zip", otherArchive, 1, untrusted},
                                           {"own.xml", document, 0, valid},
                                           {"edited.xml", edited, 1, fails},
                                           {"other.xml", otherDocument, 1, untrusted}}) {
        verify(c);
    }
    // The other instrument's key among the trusted ones, as "TrustedInstrumentKeys" puts it there.
    components->GetArchiver()->SetTrustedInstrumentKeys(std::vector<std::string>{otherKey});
    verify({"other.zip", otherArchive, 0, valid});
    verify({"other.xml", otherDocument, 0, valid});
    verify({"tampered.zip", tampered, 1, fails});
}

// The command-line client's restore of a user-list export, as a user
// administrator: the instrument's own export is taken, and a refusal names a
// user list, not a settings archive.
TEST_F(ArchiverRoutesTest, TheClientRestoresAUserListAndARefusalNamesAUserList)
{
    if (std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the client needs python3-nacl";
    }
    // The archiver asks the login service whose session restores.
    userManager->SetLoginService(loginService);
    ASSERT_EQ(userManager->AddUser("ula", "secret-ula", kesto::UserType::kUserAdmin, "Ula", "Web"), 0);
    const std::string list =
        Json::writeString(Json::StreamWriterBuilder(), userManager->GetLocalUserStore()->GetList()->Serialize());
    const std::pair<std::string, std::string> versions{"instrument-versions.json", R"({"Versions":{}})"};
    struct Case {
        const char* what;
        std::string archive;
        int exitStatus;
        std::string printed;
    };
    const Case cases[] = {
        {"the instrument's own export", ArchiveSignedWith(*keys_, {{"local-user-list.json", list}, versions}), 0,
         "200 OK: 1 record taken, 0 kept because they were newer"},
        {"an export signed elsewhere", ArchiveSignedWith(ForeignKeys(), {{"local-user-list.json", list}, versions}), 1,
         "500 Invalid signature for user list archive"},
        {"an archive without the list", ArchiveSignedWith(*keys_, {versions}), 1,
         "500 Failed to restore local user list and blacklist"},
        // Refused before it is read: the client sends none of it, so it reads
        // the refusal rather than losing it to the connection closed after it.
        {"an archive far over the upload limit", std::string(16 * 1024 * 1024, 'x'), 1,
         "413 {\"status\":\"ERROR\",\"code\":413,\"message\":\"Request body too large\"}"},
    };
    const std::string cookies = (dir_.Path() / "cookies.json").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir_.WriteFile("users.zip", c.archive);
        const auto [status, output] =
            RunWebClient(server_->GetPort(), "KORVAN_PASSWORD_ULA=secret-ula",
                         "-u ula --cookies '" + cookies + "' restore-users '" + (dir_.Path() / "users.zip").string() + "'");
        EXPECT_EQ(status, c.exitStatus) << output;
        EXPECT_NE(output.find(c.printed), std::string::npos) << output;
        // The client logged out: the instrument is back in its menu for the next one.
        controller->ChangeToDomainMenuScreen();
        Run();
    }
    EXPECT_TRUE(userManager->DoesUserExist("ula"));
    EXPECT_EQ(LeftInPrivateDirectories(), 0U);
}

// The approved side of the public tree, every setting of it.
Json::Value ArchiverRoutesTest::Approved()
{
    return components->GetSettings()->GetSettingsRepository()->GetApprovedSettings();
}

// The restore's own row in the trail since the count given: its parameter.
// The first 16 hex digits of the bytes' SHA-256.
std::string Sha256Start(const std::string& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, 16);
}

std::vector<std::string> ArchiverRoutesTest::RestoreRows(std::size_t since)
{
    std::vector<report::IReportStore::Entry> rows;
    EXPECT_TRUE(store_->GetEntries(rows, true, 1000, since));
    std::vector<std::string> restores;
    for (const auto& row : rows) {
        if (row.message == SettingsRepository::kRestoredText) {
            restores.push_back(row.parameter);
        }
    }
    return restores;
}

// On a sound instrument a restore of an older backup, by a service engineer
// or a system administrator, leaves the approved values as they were: the
// backup's values wait, the changes that waited are dropped with a row each,
// a row names who restored from which backup; an approval then makes the
// backup's values the approved ones.
TEST_F(ArchiverRoutesTest, ARestoredBackupWaitsForApprovalWhoeverRestoresIt)
{
    const auto sa = LoggedIn("sa", kesto::UserType::kSysAdmin);
    const auto eve = Session("eve", kesto::UserType::kServiceEngineer);
    components->GetSettings()->GetSettingsRepository()->EnableValidation();
    const auto write = [this, &sa](const std::string& key, const std::string& json) {
        ASSERT_EQ(Call(Post("/api/settings/write/" + key, json, Bearer(sa.first))).body, "OK");
    };
    const auto approveAll = [this, &sa] {
        ASSERT_EQ(Call(Post("/api/settings/new/validate/*", Credentials(sa, "sa", "secret-sa", true), Bearer(sa.first)))
                      .body,
                  "OK");
    };
    write("InstrumentLabel", R"("Lab 9")");
    approveAll();
    const auto backup = Call(Get("/api/archiver/backup", eve));
    ASSERT_EQ(backup.status, 200) << backup.body;
    write("InstrumentLabel", R"("Lab 10")");
    write("OperatorAccess", "1");
    approveAll();
    const Json::Value approved = Approved();
    ASSERT_EQ(approved["InstrumentLabel"], "Lab 10");
    ASSERT_EQ(approved["OperatorAccess"], 1);

    for (const auto& [restorer, name] : {std::pair{eve, "eve"}, std::pair{Bearer(sa.first), "sa"}}) {
        SCOPED_TRACE(name);
        write("InstrumentLabel", R"("Not approved by anyone")");
        write("UsUnits", "true");
        audit->Clear();
        const std::size_t rows = store_->GetTotalEntryCount();
        ASSERT_EQ(Upload("/api/archiver/prepare-restore", backup.body, restorer).body, R"({"result":2})");
        ASSERT_EQ(Call(Post("/api/archiver/restore", "", restorer)).body, "OK");
        Run();
        EXPECT_EQ(Approved(), approved);
        EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), "Lab 9");
        EXPECT_EQ(Tree().GetValue<int>("OperatorAccess"), 0);
        EXPECT_FALSE(Tree().GetValue<bool>("UsUnits"));
        std::vector<std::string> dropped;
        for (const auto& entry : audit->Entries()) {
            if (entry.message == SettingsRepository::kDroppedText) {
                dropped.push_back(entry.parameter);
            }
        }
        // Before sa's restore, what eve's restored waits as well.
        std::vector<std::string> waited{"InstrumentLabel", "UsUnits"};
        if (std::string(name) == "sa") {
            waited.emplace_back("OperatorAccess");
        }
        EXPECT_THAT(dropped, ::testing::UnorderedElementsAreArray(waited));
        // The row names the archive by the start of its SHA-256, as a copy kept elsewhere gives it.
        EXPECT_THAT(RestoreRows(rows), ::testing::ElementsAre(std::string("By ") + name + " from the backup " +
                                                              Sha256Start(backup.body)));
    }
    approveAll();
    EXPECT_EQ(Approved()["InstrumentLabel"], "Lab 9");
    EXPECT_EQ(Approved()["OperatorAccess"], 0);
}

// Every road that changes settings, by every kind of caller, while approval
// is on and with mesh synchronisation and the directory login approved on:
// the approved side, all of it, moves on the approval of a system
// administrator who gave the password again, and on nothing else. A new
// site or a join switches both off as a change that waits.
TEST_F(ArchiverRoutesTest, TheApprovedSideMovesOnlyOnAnAdministratorsApproval)
{
    // One login at a time, and the site set up by the login in hand.
    userManager->SetLoginService(loginService);
    // The instrument in its menu, not held at the start-up's flash warning,
    // where it is busy and refuses a site join.
    freeFlash = std::uint64_t{1} << 40;
    controller->ChangeToDomainMenuScreen();
    Run();
    const auto backup = Call(Get("/api/archiver/backup", Session("sam", kesto::UserType::kServiceEngineer)));
    ASSERT_EQ(backup.status, 200) << backup.body;
    const std::string otherSite = OtherSiteExport();
    struct Caller {
        std::string kind;
        std::string header;
        // The browser's session (token, key) of a user logged in on the web.
        std::pair<std::string, std::string> session;
        // The system administrator's name; empty for the others.
        std::string name;
    };
    const std::vector<std::string> kinds = {"nobody", "operator", "user administrator", "service engineer",
                                            "system administrator"};
    // One caller logged in afresh for each cell, alone: a site road ends
    // every login.
    const auto callerOf = [this](const std::string& kind, const std::string& n) -> Caller {
        userManager->LogOutAllSessions();
        if (kind == "nobody") {
            return {kind, "", {}, ""};
        }
        if (kind == "operator") {
            // The web opens no session for an operator: what an operator can
            // send carries no token that names a session.
            EXPECT_EQ(userManager->AddUser("olga" + n, "secret-olga" + n, kesto::UserType::kOperator, "olga", "Web"),
                      0);
            user::SessionId operatorSession = 0;
            EXPECT_EQ(userManager->OpenLoginSession(&operatorSession, "olga" + n),
                      user::UserManager::kOperatorOnInstrumentOnly);
            return {kind, Bearer(userManager->GetSessionToken(operatorSession).value_or("")), {}, ""};
        }
        const std::map<std::string, std::pair<std::string, kesto::UserType>> logins = {
            {"user administrator", {"ua", kesto::UserType::kUserAdmin}},
            {"service engineer", {"eve", kesto::UserType::kServiceEngineer}},
            {"system administrator", {"sa", kesto::UserType::kSysAdmin}}};
        const auto& [name, type] = logins.at(kind);
        const std::string user = name + n;
        EXPECT_EQ(userManager->AddUser(user, "secret-" + user, type, user, "Web"), 0);
        user::SessionId id = 0;
        EXPECT_EQ(userManager->OpenLoginSession(&id, user), 0);
        EXPECT_EQ(userManager->LogIn(id, "secret-" + user), 0);
        const std::pair session{userManager->GetSessionToken(id).value_or(""),
                                kesto::EncodeBase64(userManager->GetSessionPublicKey(id).value_or(kesto::Binary{}))};
        return {kind, Bearer(session.first), session, type == kesto::UserType::kSysAdmin ? user : ""};
    };
    const auto approval = [this](const Caller& caller, bool status) {
        const std::string body = caller.name.empty()
                                     ? std::string(R"({"status":)") + (status ? "true}" : "false}")
                                     : Credentials(caller.session, caller.name, "secret-" + caller.name, status);
        return Call(Post("/api/settings/new/validate/*", body, caller.header)).status;
    };
    // The first administrators of a new site, their passwords sealed for the
    // caller's session where it has one.
    const auto newSite = [this](const Caller& caller) {
        const auto user = [&](const char* name) {
            const std::string password = std::string(name) + "-pass";
            return std::string(R"({"uniqueUserName":")") + name + R"(","firstName":")" + name +
                   R"(","lastName":"Site","pinValidityMonths":0,"password":")" +
                   (caller.session.first.empty() ? password
                                                 : Seal(caller.session.first, caller.session.second, password)) +
                   R"("})";
        };
        return R"({"systemAdministrator":)" + user("sn") + R"(,"userAdministrator1":)" + user("un1") +
               R"(,"userAdministrator2":)" + user("un2") + "}";
    };
    using Road = std::function<int(const Caller&)>;
    const std::vector<std::pair<std::string, Road>> roads = {
        {"write",
         [this](const Caller& c) { return Call(Post("/api/settings/write/UsUnits", "true", c.header)).status; }},
        {"approve", [&approval](const Caller& c) { return approval(c, true); }},
        {"reject", [&approval](const Caller& c) { return approval(c, false); }},
        {"restore",
         [this, &backup](const Caller& c) {
             Upload("/api/archiver/prepare-restore", backup.body, c.header);
             return Call(Post("/api/archiver/restore", "", c.header)).status;
         }},
        {"user-list import",
         [this, &backup](const Caller& c) {
             return Upload("/api/archiver/local-user-list", backup.body, c.header).status;
         }},
        {"site join",
         [this, &otherSite](const Caller& c) {
             return Upload("/api/user-manager/join-site", otherSite, c.header).status;
         }},
        {"new site",
         [this, &newSite](const Caller& c) {
             return Call(Post("/api/user-manager/initialize-new-site", newSite(c), c.header)).status;
         }},
        {"userless switch",
         [this](const Caller& c) {
             return Call(Post("/api/user-manager/initialize-userless-mode", "", c.header)).status;
         }},
    };
    // Who takes a site road through: the site itself is set up by a system
    // administrator only.
    const std::map<std::string, std::set<std::string>> siteRoads = {
        {"site join", {"system administrator"}},
        {"new site", {"system administrator"}},
        {"userless switch", {"system administrator", "service engineer"}}};
    const std::vector<std::string> switchedOff = {"MeshSynchronization", "ActiveDirectory"};
    auto& repository = *components->GetSettings()->GetSettingsRepository();
    const auto enable = [this, &repository](const std::string& key, bool on) {
        Json::Value value;
        Tree().ToJson({key}, value);
        value["Enable"] = on;
        return repository.WriteSettings({key}, value);
    };
    int cell = 0;
    for (const auto& [road, drive] : roads) {
        for (const auto& kind : kinds) {
            const std::string n = std::to_string(++cell);
            SCOPED_TRACE(road + " by " + kind);
            if (userManager->GetUserManagementMode() == user::UserManagementMode::kUserless) {
                userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
            }
            // Approved values of this cell alone, and a change that waits.
            repository.EnableValidation();
            ASSERT_TRUE(repository.WriteSettings({"InstrumentLabel"}, "Approved " + n));
            for (const auto& key : switchedOff) {
                ASSERT_TRUE(enable(key, true));
            }
            ASSERT_TRUE(repository.AcceptSettingsChange(
                {}, "set-up", SettingsRepository::Grant::Approval(kesto::UserType::kSysAdmin, true)));
            ASSERT_TRUE(repository.WriteSettings({"InstrumentLabel"}, "Waiting " + n));
            const Caller caller = callerOf(kind, n);
            Run();
            const Json::Value before = Approved();
            const int status = drive(caller);
            Run();
            const Json::Value after = Approved();
            const bool mayMove = road == "approve" && kind == "system administrator";
            EXPECT_EQ(after != before, mayMove) << before.toStyledString() << after.toStyledString();
            const auto site = siteRoads.find(road);
            if (site == siteRoads.end()) {
                continue;
            }
            const bool taken = site->second.count(kind) != 0;
            EXPECT_EQ(status == 200, taken) << status;
            // Userless mode has nobody to decide a change, and one waiting
            // there withholds every START: the switch leaves nothing waiting
            // and nothing switched, the mode keeps both off by itself.
            const bool userless = road == "userless switch";
            if (userless && taken) {
                EXPECT_FALSE(repository.HasUnvalidatedSettingsChange());
            }
            for (const auto& key : switchedOff) {
                Json::Value current;
                Tree().ToJson({key}, current);
                EXPECT_TRUE(after[key]["Enable"].asBool()) << key;
                EXPECT_EQ(current["Enable"].asBool(), !taken || userless) << key;
            }
        }
    }
    // The site that ends userless mode switches both off: nobody is logged
    // in there, so the switch-off is taken at once.
    ASSERT_EQ(userManager->GetUserManagementMode(), user::UserManagementMode::kUserless);
    ASSERT_EQ(userManager->InitializeNewSite({{"sz", "Sam", "Z", "sz-pass", kesto::UserType::kSysAdmin, 0},
                                              {"uz1", "Ulla", "Z", "uz1-pass", kesto::UserType::kUserAdmin, 0},
                                              {"uz2", "Uwe", "Z", "uz2-pass", kesto::UserType::kUserAdmin, 0}}),
              0);
    Run();
    for (const auto& key : switchedOff) {
        EXPECT_FALSE(Approved()[key]["Enable"].asBool()) << key;
        EXPECT_FALSE(repository.HasUnvalidatedSettingsChange()) << key;
    }
}

}  // namespace
}  // namespace korvan::web

namespace korvan::web {
namespace {

// Every act of the user and site administration whose caller's own login the
// act ends or changes, taken by that caller, and the same change made by
// another administrator: each row the act writes names its caller, user and
// type, also those written after the act ended the caller's login. The
// routes come from the route table: each route there that changes users or
// the site is a case here or is named with why its caller's login outlives it.
class RowAuthorsTest : public ArchiverRoutesTest {
protected:
    RowAuthorsTest() : ArchiverRoutesTest(true) {}
};

TEST_F(RowAuthorsTest, EveryRowOfAnActNamesItsCallerWhateverTheActDoesToTheirLogin)
{
    // One login at a time, as the instrument has it; the instrument in its
    // menu, where a site join is taken.
    userManager->SetLoginService(loginService);
    freeFlash = std::uint64_t{1} << 40;
    controller->ChangeToDomainMenuScreen();
    Run();
    using Session = std::pair<std::string, std::string>;
    struct Caller {
        std::string name;
        kesto::UserType type;
        // Logs in with a user key a user administrator made, not by name.
        bool userKey = false;
        // The userless session of userless mode.
        bool userless = false;
    };
    struct Case {
        std::string what;
        Caller caller;
        std::string method;
        // As the route table has it.
        std::string route;
        std::function<HttpAnswer(const Session&)> act;
        // Rows the act must write among its others, and whether it ends the
        // caller's login.
        std::vector<std::string> rows;
        bool endsLogin;
        // Runs before the caller logs in.
        std::function<void()> prepare = {};
    };
    const Caller uma{"uma", kesto::UserType::kUserAdmin};
    const Caller other{"other", kesto::UserType::kUserAdmin};
    const Caller sam{"sam", kesto::UserType::kSysAdmin};
    const Caller eve{"eve", kesto::UserType::kServiceEngineer, true};
    const Caller nobodyInParticular{"N/A", kesto::UserType::kUserlessMode, false, true};
    const auto modify = [this](const std::string& name, int type, int status, bool password) {
        return [this, name, type, status, password](const Session& s) {
            // A PUT, as the administration page sends it.
            return Call("PUT" + Post("/api/user-manager/local-user/" + name,
                       R"({"firstName":")" + name + R"(","lastName":"Web","type":)" + std::to_string(type) +
                           R"(,"userStatus":)" + std::to_string(status) +
                           R"(,"allowedModels":3,"pinValidityMonths":6,"properties":{},"password":")" +
                                         (password ? Seal(s.first, s.second, "changed-" + name + "-9") : std::string()) +
                                         R"("})",
                                     Bearer(s.first))
                                    .substr(4));
        };
    };
    const auto block = [this](const std::string& name) {
        return [this, name](const Session& s) {
            return Call(Post("/api/user-settings/block-user", R"({"unique_name":")" + name + R"("})", Bearer(s.first)));
        };
    };
    // A user list exported while uma's password was another: restored, it
    // gives uma's record back as it was.
    auto exported = std::make_shared<std::string>();
    const auto exportBeforeUmasPassword = [this, exported] {
        for (const char* name : {"uma", "other"}) {
            if (!userManager->DoesUserExist(name)) {
                ASSERT_EQ(userManager->AddUser(name, std::string("secret-") + name, kesto::UserType::kUserAdmin, name,
                                               "Web"),
                          0);
            }
        }
        ASSERT_EQ(userManager->GetLocalUserStore()->SetPassword("uma", "before-uma-1"), 0);
        *exported = OwnUserListExport();
        ASSERT_EQ(userManager->GetLocalUserStore()->SetPassword("uma", "secret-uma"), 0);
    };
    const auto restore = [this, exported](const Session& s) {
        return Upload("/api/archiver/local-user-list", *exported, Bearer(s.first));
    };
    const std::string otherSite = OtherSiteExport();
    const auto newSite = [this](const Session& s) {
        const auto user = [&](const char* name) {
            return std::string(R"({"uniqueUserName":")") + name + R"(","firstName":")" + name +
                   R"(","lastName":"Site","pinValidityMonths":0,"password":")" +
                   Seal(s.first, s.second, std::string(name) + "-pass") + R"("})";
        };
        return Call(Post("/api/user-manager/initialize-new-site",
                         R"({"systemAdministrator":)" + user("sn") + R"(,"userAdministrator1":)" + user("un1") +
                             R"(,"userAdministrator2":)" + user("un2") + "}",
                         Bearer(s.first)));
    };
    const std::string localUser = "/api/user-manager/local-user/*";
    const std::vector<Case> cases = {
        {"own password", uma, "PUT", localUser, modify("uma", 2, 1, true), {"User modified"}, true},
        {"own type", uma, "PUT", localUser, modify("uma", 3, 1, false), {"User modified"}, true},
        {"self-block by a change", uma, "PUT", localUser, modify("uma", 2, 2, false), {"User modified"}, true},
        {"self-archive", uma, "PUT", localUser, modify("uma", 2, 3, false), {"User modified"}, true},
        {"self-block", uma, "POST", "/api/user-settings/block-user", block("uma"), {"User got blocked"}, true},
        {"own password by the session itself", uma, "POST", "/api/user-manager/update-local-password",
         [this](const Session& s) {
             return Call(Post("/api/user-manager/update-local-password",
                              R"({"password":")" + Seal(s.first, s.second, "secret-uma\nsecret-uma-2") + R"("})",
                              Bearer(s.first)));
         },
         {"User changed password"}, false},
        {"restore of a list where the own record differs", uma, "POST", "/api/archiver/local-user-list", restore,
         {"Local user list restored"}, true, exportBeforeUmasPassword},
        {"leave the site for userless mode", sam, "POST", "/api/user-manager/initialize-userless-mode",
         [this](const Session& s) {
             return Call(Post("/api/user-manager/initialize-userless-mode", "", Bearer(s.first)));
         },
         {"User group reseted", "Switched to userless mode"}, true},
        {"leave the site with a user key", eve, "POST", "/api/user-manager/initialize-userless-mode",
         [this](const Session& s) {
             return Call(Post("/api/user-manager/initialize-userless-mode", "", Bearer(s.first)));
         },
         {"User group reseted", "Switched to userless mode"}, true},
        {"found a new site", sam, "POST", "/api/user-manager/initialize-new-site", newSite,
         {"New user group was set up"}, true},
        {"found a new site from userless mode", nobodyInParticular, "POST", "/api/user-manager/initialize-new-site",
         newSite, {"User group reseted", "New user group was set up"}, true,
         [this] { userManager->SetUserManagementMode(user::UserManagementMode::kUserless, true, false); }},
        {"join a site", sam, "POST", "/api/user-manager/join-site",
         [this, &otherSite](const Session& s) { return Upload("/api/user-manager/join-site", otherSite, Bearer(s.first)); },
         {"Joined existing user group"}, true},
        // The controls: another administrator makes the same change; the
        // caller's login stands.
        {"another's password", other, "PUT", localUser, modify("uma", 2, 1, true), {"User modified"}, false},
        {"another's type", other, "PUT", localUser, modify("uma", 3, 1, false), {"User modified"}, false},
        {"another's archive", other, "PUT", localUser, modify("uma", 2, 3, false), {"User modified"}, false},
        {"another's block", other, "POST", "/api/user-settings/block-user", block("uma"), {"User got blocked"}, false},
        {"restore of a list where another's record differs", other, "POST", "/api/archiver/local-user-list",
         restore, {"Local user list restored"}, false, exportBeforeUmasPassword},
    };
    // Routes of the table that change users or the site and are no case
    // here, with why their caller's login outlives them or names nobody yet.
    const std::map<std::string, std::string> outlived = {
        {"POST /api/user-manager/create-web-token", "makes a key for another user"},
        {"POST /api/user-manager/local-user", "adds another user; a name that exists is refused"},
        {"POST /api/user-settings/unblock-user", "a blocked caller holds no login"},
        {"POST /api/user-manager/update-token-password", "a key's record is the key, which no change here ends"},
        {"POST /api/user-manager/open-login-session-with-token", "before a login: nobody to name"},
        {"POST /api/user-manager/open-login-session-with-username", "before a login: nobody to name"},
        {"POST /api/user-manager/login-with-password", "names the user it logs in"},
        {"POST /api/user-manager/logout-session", "its row is written for the user whose login ends"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.method + " " + c.route);
    }
    for (const auto& row : AllEndpoints(RouteContext{})) {
        const std::string key = std::string(MethodName(row.method)) + " " + row.path;
        const bool changesUsers = row.method != Method::kGet && (row.path.starts_with("/api/user-manager/") ||
                                                                 row.path.starts_with("/api/user-settings/") ||
                                                                 row.path == "/api/archiver/local-user-list");
        if (changesUsers) {
            EXPECT_TRUE(covered.count(key) + outlived.count(key) == 1) << key;
        }
    }

    const auto logIn = [this](const Caller& caller) -> Session {
        userManager->LogOutAllSessions();
        controller->ChangeToDomainMenuScreen();
        Run();
        user::SessionId id = 0;
        if (caller.userless) {
            const auto opened = Parse(Call(Get("/api/user-manager/userless-session")).body);
            return {opened["loginSessionId"].asString(), opened["public_key"].asString()};
        }
        if (caller.userKey) {
            // A user administrator makes the key; the engineer logs in with it.
            if (!userManager->DoesUserExist("keymaker")) {
                EXPECT_EQ(userManager->AddUser("keymaker", "secret-keymaker", kesto::UserType::kUserAdmin, "Kay", "Maker"),
                          0);
            }
            EXPECT_EQ(userManager->OpenLoginSession(&id, "keymaker"), 0);
            EXPECT_EQ(userManager->LogIn(id, "secret-keymaker"), 0);
            const auto made = userManager->CreateNewToken(id, caller.name, caller.name, "Key", caller.type, 2, 12,
                                                          4102444800, "secret-" + caller.name);
            EXPECT_EQ(made.first, 0);
            const auto image = userManager->GetTokenData(id, caller.name);
            EXPECT_EQ(image.first, 0);
            EXPECT_EQ(userManager->LogOut(id), 0);
            controller->ChangeToDomainMenuScreen();
            Run();
            EXPECT_EQ(userManager->OpenLoginSessionWithToken(&id, kesto::Binary(image.second.begin(), image.second.end())),
                      0);
        } else {
            if (!userManager->DoesUserExist(caller.name)) {
                EXPECT_EQ(userManager->AddUser(caller.name, "secret-" + caller.name, caller.type, caller.name, "Web"), 0);
            }
            EXPECT_EQ(userManager->OpenLoginSession(&id, caller.name), 0);
        }
        EXPECT_EQ(userManager->LogIn(id, "secret-" + caller.name), 0);
        return {userManager->GetSessionToken(id).value_or(""),
                kesto::EncodeBase64(userManager->GetSessionPublicKey(id).value_or(kesto::Binary{}))};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a site of its own users: uma, other and the caller as they were made.
        userManager->LogOutAllSessions();
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        ASSERT_EQ(userManager->AddUser("uma", "secret-uma", kesto::UserType::kUserAdmin, "uma", "Web"), 0);
        if (c.prepare) {
            c.prepare();
        }
        const Session session = logIn(c.caller);
        ASSERT_FALSE(session.first.empty());
        const std::size_t before = store_->GetTotalEntryCount();
        const auto answer = c.act(session);
        ASSERT_EQ(answer.status, 200) << answer.body;
        std::vector<report::IReportStore::Entry> rows;
        ASSERT_TRUE(store_->GetEntries(rows, true, 1000, before));
        std::vector<std::string> messages;
        for (const auto& row : rows) {
            messages.push_back(row.message);
            EXPECT_EQ(row.uniqueName, c.caller.name) << row.message;
            EXPECT_EQ(row.userType, static_cast<int>(c.caller.type)) << row.message;
        }
        EXPECT_THAT(messages, ::testing::IsSupersetOf(c.rows));
        const auto state = Call(Get("/api/user-manager/user-state", Bearer(session.first)));
        EXPECT_EQ(state.status == 200, !c.endsLogin) << state.status << " " << state.body;
        Run();
    }
}

}  // namespace
}  // namespace korvan::web

namespace korvan::web {
namespace {

// A service dump waits for the head, and its archive is written aside: its
// rows come after the engineer who asked may have logged out and another user
// logged in. They name the engineer, whether the dump was written or failed.
TEST_F(RowAuthorsTest, TheRowsOfADumpFinishedAfterItsAskersLoginNameTheAsker)
{
    userManager->SetLoginService(loginService);
    const auto archiver = components->GetArchiver();
    for (const auto answer : {SimpleHeadPowerStateId::Ready, SimpleHeadPowerStateId::TurnedOff}) {
        SCOPED_TRACE(answer == SimpleHeadPowerStateId::Ready ? "written" : "failed");
        userManager->LogOutAllSessions();
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        controller->ChangeToDomainMenuScreen();
        Run();
        const auto eve = Session("eve", kesto::UserType::kServiceEngineer);
        ASSERT_EQ(Call(Get("/api/archiver/servicedump/start", eve)).body, "OK");
        ASSERT_TRUE(Head().pending);
        userManager->LogOutAllSessions();
        Session("ada", kesto::UserType::kSysAdmin);
        const std::size_t before = store_->GetTotalEntryCount();
        Head().pending(answer);
        int polls = 0;
        while (archiver->GetState() != Archiver::kFinished && ++polls < 600) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Run();
        }
        ASSERT_EQ(archiver->GetState(), Archiver::kFinished);
        std::vector<report::IReportStore::Entry> rows;
        ASSERT_TRUE(store_->GetEntries(rows, true, 1000, before));
        ASSERT_FALSE(rows.empty());
        for (const auto& row : rows) {
            EXPECT_EQ(row.uniqueName, "eve") << row.message;
            EXPECT_EQ(row.userType, static_cast<int>(kesto::UserType::kServiceEngineer)) << row.message;
        }
        if (answer == SimpleHeadPowerStateId::Ready) {
            EXPECT_EQ(rows.back().message, "Service files exported");
        }
        archiver->ResetState();
    }
}

}  // namespace
}  // namespace korvan::web
