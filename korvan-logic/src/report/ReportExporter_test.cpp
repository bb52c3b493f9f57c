/*
 * Exercises the exporter against real parts: a store in a SQLite file, freshly made signing keys
 * and the stylesheets of the source tree. Documents and archives are written to a temporary
 * directory, then read back through the project's own verifiers and through openssl, xmllint and
 * xsltproc, so those tools must be installed. The fixture wires store, keys, settings and locator
 * into an exporter, and each test fills the store first, because an export reads what is there
 * when it runs. Several tests then alter a signed document by hand and expect it to be refused.
 * The last one covers the separate XML export of a single sampling.
 */
#include "korvan-logic/report/ReportExporter.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/SignedXMLVerifier.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/util/XMLStylingInfo.h"
#include "korvan-logic/user/LoginService.h"
#include "settings/SettingsTestSupport.h"

namespace korvan::report {
namespace {

namespace fs = std::filesystem;

// The user manager as the store sees it: one user with a name full of markup.
class OneUser : public user::IUserManager {
public:
    std::string GetSiteId() override { return {}; }
    std::optional<kesto::UserName> GetFullName(user::SessionId) override
    {
        // The first name holds the five characters XML reserves, so a missing escape shows up both
        // in the text search and in xmllint.
        return kesto::UserName{"A&<>\"'", "Markup"};
    }
    std::optional<kesto::UserType> GetUserType(user::SessionId) override { return kesto::UserType::kSysAdmin; }
    std::optional<std::string> GetUniqueName(user::SessionId) override { return std::string("amp&<>\"'"); }
    std::optional<std::string> GetCompanyTag(user::SessionId) override { return std::nullopt; }
    bool IsUserOfType(user::SessionId, const kesto::UserType&) override { return false; }
    kesto::ErrorCode JoinExistingSiteWithLocalUserList(user::SessionId, std::shared_ptr<kesto::IJsonFile>) override
    {
        return kesto::kNoError;
    }
    kesto::ErrorCode RestoreLocalUserList(user::SessionId, std::shared_ptr<kesto::IJsonFile>) override
    {
        return kesto::kNoError;
    }
};

// Each call makes a new pair, so the halves of two calls do not match; the failure test relies on
// this. Mind the order: libsodium fills the public key first, while DeviceKeys takes the secret
// key first.
std::unique_ptr<settings::DeviceKeys> MakeKeys()
{
    kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    return std::make_unique<settings::DeviceKeys>(secretKey, publicKey);
}

// Counts matches that do not overlap, as the search resumes behind the last one: "aa" is found
// once in "aaa". The text sought must not be empty, or the search would stay at one position for
// good.
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// The order of the members matters: the locator and the store are initialised from dir, so dir
// must stay declared before them. Being first, it is also destroyed last, after the store that has
// its database file there.
class ReportExporterTest : public ::testing::Test {
protected:
    ReportExporterTest()
    {
        // The environment variable lets a moved or separately mounted source tree be used; without
        // it the path compiled into the test applies.
        const char* source = std::getenv("KORVAN_SOURCE_DIR");
        locator->AddResourcePath(std::string(source != nullptr ? source : KORVAN_BUILT_IN_SOURCE_DIR) +
                                 "/korvan-logic/resources");
        // Must come before SetZone, which reaches the repository through this pointer.
        settings = files.Start();
        SetZone("Europe/Zurich");
    }
    // Takes effect for exporters made afterwards: the constructor of ReportExporter copies the
    // zone, so a later change does not reach an existing one.
    void SetZone(const std::string& zone)
    {
        settings->GetSettingsRepository()->GetSettings().SetValue<std::string>("TimeZone", zone);
    }
    // The store is passed twice, once as the report store and once as the sampling archive. The
    // exporter keeps plain pointers to keys, store and settings, so a key object given as signing
    // has to outlive it.
    ReportExporter Exporter(bool showUserNames = true, settings::DeviceKeys* signing = nullptr)
    {
        return ReportExporter(signing != nullptr ? signing : keys.get(), store.get(), store.get(), settings.get(),
                              locator, showUserNames);
    }
    // For files a test already knows to exist: the result of the read is dereferenced without a
    // check.
    std::string Read(const std::string& path) { return *kesto::ReadFileToString(path); }
    // Working directories of exports still lying in the private temporary directory.
    int WorkLeft()
    {
        int n = 0;
        // The name "x" serves just to learn the directory, which is the one the exporter's own
        // mkdtemp pattern comes from. The prefix below must match that pattern, or the count would
        // be zero whatever is left behind.
        for (const auto& entry : fs::directory_iterator(fs::path(locator->GetTemporaryFilePath("x")).parent_path())) {
            n += entry.path().filename().string().rfind("report-export-", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    kesto::testing::TempDir dir;
    testing::SettingsFiles files;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<FileLocator> locator =
        std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir.Path().string(), ""});
    std::unique_ptr<settings::DeviceKeys> keys = MakeKeys();
    std::shared_ptr<ReportStore> store = std::make_shared<ReportStore>(dir / "korvan-report.sqlite");
};

TEST_F(ReportExporterTest, SignedArchiveHoldsAVerifiableDocumentThatRendersAsATable)
{
    auto login = std::make_shared<user::LoginService>();
    auto users = std::make_shared<OneUser>();
    // Set before the writes, so that the store can ask for the acting user's names when the entry
    // inside the scope below is made.
    store->SetUserSources(login, users);
    // The export asks for categories with the mask 0xFF; the entry count checked further down
    // fails if one of these seven is filtered out.
    for (int category = 1; category <= 7; ++category) {
        store->Write(category, "entry of category " + std::to_string(category));
    }
    // Old and new value carry markup of their own, which has to be escaped after they are put in
    // place of the two placeholders.
    store->WriteSettingChange("Label changed", "Old value: ${old_value}; New value: ${new_value}", "a<b", "c&d");
    login->RegisterLoginWithSessionId(9);
    {
        // An act of the user at the screen.
        const kesto::TaskContext::Scope act(store->ActorContext());
        // Written inside the scope, so the entry carries the names from OneUser; the search for
        // the escaped user name below depends on it.
        store->Write(4, "written by the user with markup in the name");
    }
    WritableSamplingStatus status;
    status.SetParameters(std::chrono::seconds(0), 1000.0F, std::make_shared<gas::CalibrationPoint>("Lid", 100.0F, 0, 1),
                         std::chrono::seconds(0), 1);
    status.Start();
    status.Success();
    // Gives the trail an entry whose parameter is a sampling, which the exporter turns into text
    // through SamplingSummary. The check for "start_time: " looks for that text.
    store->AddSampling(SamplingSummary(status, "SN1", "Lab", {"A", "B"}, "ab", "UTC", kesto::UserType::kOperator));
    // Taken before the export on purpose: Export adds its own audit entry once the archive is
    // finished, so that entry is in the store but not in the document.
    const std::size_t entries = store->GetTotalEntryCount();

    const std::string zip = dir / "export.zip";
    ASSERT_EQ(Exporter().Export(zip), kesto::kNoError);
    EXPECT_EQ(WorkLeft(), 0);
    EXPECT_EQ(store->GetEntries().back().message, "Complete audit trail exported");

    const settings::SignedArchive archive(zip);
    EXPECT_EQ(archive.GetContentMemberNames(), (std::vector<std::string>{"audit-trail.xml"}));
    EXPECT_TRUE(archive.IsSignatureValid({keys->GetPublicKey()}));
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    ASSERT_TRUE(archive.ExtractVerifiedMembers({"audit-trail.xml"}, out.string(), {keys->GetPublicKey()}));
    const std::string xml = (out / "audit-trail.xml").string();

    const std::string document = Read(xml);
    // The signed bytes are the "entries" element as it stands in the file.
    const auto begin = document.find("<entries ");
    // The start tag is sought with a space because the signed list has attributes. The signature
    // is added after this element is closed, so it lies outside the range cut out here.
    const auto end = document.find("</entries>");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string signedText = document.substr(begin, end + std::string("</entries>").size() - begin);
    const auto element = [&document](const std::string& name) {
        // The 2 stands for the angle brackets of the tag: for "DigestValue", 11 characters long,
        // the content starts 13 characters after the match.
        const auto from = document.find("<" + name + ">") + name.size() + 2;
        return kesto::DecodeBase64(document.substr(from, document.find("</" + name + ">") - from));
    };
    // The digest is computed anew from the bytes in the file, so a writer that hashed something
    // other than what it wrote is caught.
    kesto::Binary digest(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size());
    EXPECT_EQ(element("DigestValue"), digest);
    // Ties the key inside the document to the device. Without this, the openssl check below would
    // prove no more than that the document agrees with itself.
    EXPECT_EQ(element("DEREncodedKeyValue"), keys->GetPublicKeyDer());
    // Returns the path of the file it wrote, so that it can stand directly in the argument list of
    // the command.
    const auto write = [this](const std::string& name, const kesto::Binary& bytes) -> std::string {
        dir.WriteFile(name, std::string(bytes.begin(), bytes.end()));
        return dir / name;
    };
    const std::string content = dir / "signed.bin";
    dir.WriteFile("signed.bin", signedText);
    // With -rawin openssl takes the message itself and not a digest of it, which is why the whole
    // element is passed as input.
    const auto verify = kesto::SystemCommandHelper::Run(
        {"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey",
         write("key.der", element("DEREncodedKeyValue")), "-sigfile", write("sig.bin", element("SignatureValue")),
         "-in", content});
    ASSERT_TRUE(verify);
    EXPECT_TRUE(verify->Succeeded()) << verify->output;
    // The instrument's own verifier takes the exported trail, header and all, and
    // refuses it once an entry is changed.
    const kesto::SignedXMLVerifier verifier(xml, {keys->GetPublicKey()}, kesto::kDefaultSignedXMLMaxSize,
                                            util::XMLStylingInfo::GetExportView(locator));
    EXPECT_EQ(verifier.Check(), kesto::SignatureCheck::kValid);
    std::string changed = document;
    // Both texts are 19 characters long, so one digit changes and the rest of the document keeps
    // its place.
    changed.replace(changed.find("entry of category 3"), 19, "entry of category 8");
    EXPECT_EQ(verifier.CheckText(changed), kesto::SignatureCheck::kInvalid);
    // Edits outside the signed list that change what a browser shows: a forged
    // list before the signed one, and the stylesheet made to hide failures.
    std::string forgedList = document;
    // Goes in ahead of the tab that indents the signed list, whose own bytes stay as they were.
    // The digest of the list would therefore still match.
    forgedList.insert(forgedList.find("\t<entries "),
                      "<entries><entry><action>Sampling approved by QA</action></entry></entries>\n");
    std::string hiding = document;
    // The 16 characters replaced are the end of the path expression with its closing quote; the
    // new condition leaves out entries that contain FAILED.
    hiding.replace(hiding.find("//entries/entry\""), 16, "//entries/entry[not(contains(., 'FAILED'))]\"");
    for (const std::string* each : {&forgedList, &hiding}) {
        const std::string& forged = *each;
        dir.WriteFile("forged.xml", forged);
        const auto shown = kesto::SystemCommandHelper::Run({"xsltproc", dir / "forged.xml"});
        ASSERT_TRUE(shown && shown->Succeeded());
        // Comparing addresses tells which of the two documents is at hand. The forged approval
        // really appears in the rendered page of the first, which shows that the refusal on the
        // next line matters.
        EXPECT_EQ(shown->output.find("approved by QA") != std::string::npos, each == &forgedList);
        EXPECT_EQ(verifier.CheckText(forged), kesto::SignatureCheck::kInvalid);
    }

    const auto lint = kesto::SystemCommandHelper::Run({"xmllint", "--noout", xml});
    ASSERT_TRUE(lint);
    EXPECT_TRUE(lint->Succeeded());
    const std::string text = Read(xml);
    // The closing bracket in the search text keeps the "entries" element out of the count.
    EXPECT_EQ(Count(text, "<entry>"), static_cast<int>(entries));
    // Stops short of the quotes, which XML allows to stand in element text either escaped or as
    // they are.
    EXPECT_NE(text.find("<username>A&amp;&lt;&gt;"), std::string::npos);
    EXPECT_NE(text.find("Old value: a&lt;b; New value: c&amp;d"), std::string::npos);
    EXPECT_NE(text.find("<stringparameter>start_time: "), std::string::npos);

    const auto html = kesto::SystemCommandHelper::Run({"xsltproc", xml});
    ASSERT_TRUE(html);
    EXPECT_TRUE(html->Succeeded());
    // One row for each entry and one more that belongs to the table itself.
    EXPECT_EQ(Count(html->output, "<tr>"), static_cast<int>(entries) + 1) << html->output;
    // The document carries its signature and its stylesheet inside it, and neither may show up in
    // the page.
    EXPECT_EQ(html->output.find("SignatureValue"), std::string::npos);
    EXPECT_EQ(html->output.find("xsl:"), std::string::npos);
}

TEST_F(ReportExporterTest, QuotedTimeZoneHiddenNamesAndProgressOfALongTrail)
{
    // The zone ends up in an attribute of the signed list, where an unescaped double quote or
    // ampersand would make xmllint fail.
    SetZone("Zone\"with'quote&");
    {
        sqlite3* db = store->GetClient()->GetHandle();
        // One transaction around the inserts: otherwise SQLite would commit each of the 25001 rows
        // by itself, which is far slower.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // One more than the 25000 entries above which progress is logged. At 500 entries a page
        // this gives (25001 + 499) / 500 = 51 pages, the last of them with a single entry.
        for (int i = 0; i < 25001; ++i) {
            sqlite3_exec(db, "INSERT INTO audittrail VALUES (NULL, 1, 5, 1, 'Olga', 'Op', 'olga', 'm', 32)", nullptr,
                         nullptr, nullptr);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    kesto::testing::LogCapture log;
    const std::string xml = dir / "trail.xml";
    // Hides the names and asks for raw times; both choices are checked below.
    ASSERT_EQ(Exporter(false).SaveReportXmlToFile(xml, false, 0xFF), kesto::kNoError);
    const auto lint = kesto::SystemCommandHelper::Run({"xmllint", "--noout", xml});
    ASSERT_TRUE(lint);
    EXPECT_TRUE(lint->Succeeded());
    // Written to its file in many pieces and signed from there.
    EXPECT_EQ(kesto::SignedXMLVerifier(xml, {keys->GetPublicKey()}, kesto::kDefaultSignedXMLMaxSize,
                                       util::XMLStylingInfo::GetExportView(locator))
                  .Check(),
              kesto::SignatureCheck::kValid);
    const std::string text = Read(xml);
    // Pages continue from the last row id read, so an exact count shows that no entry is lost or
    // repeated where one page meets the next.
    EXPECT_EQ(Count(text, "<entry>"), 25001);
    // Twice for each entry, as user name and unique name are both replaced, although the rows do
    // hold names.
    EXPECT_EQ(Count(text, ">N/A<"), 2 * 25001);
    // With raw times the entries have no zone element; the zone remains as an attribute of the
    // list.
    EXPECT_EQ(Count(text, "<timezone>"), 0);
    // Progress is logged on every tenth page counted from 0, so page 50, the last, is included and
    // page 1 is not.
    for (const int page : {0, 10, 20, 30, 40, 50}) {
        EXPECT_TRUE(log.Contains("Progress: " + std::to_string(page) + " of 51")) << page;
    }
    EXPECT_FALSE(log.Contains("Progress: 1 of 51"));
}

TEST_F(ReportExporterTest, ATrailAboveTheLimitOfArchivesFromOutsideExportsAndVerifies)
{
    // 70 entries of 1 MiB each: more XML than a signed archive from outside may
    // unpack to, in few entries so the test stays quick.
    constexpr int kEntries = 70;
    {
        sqlite3* db = store->GetClient()->GetHandle();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kEntries; ++i) {
            sqlite3_exec(db, "INSERT INTO audittrail VALUES (NULL, 1, 5, 1, 'Olga', 'Op', 'olga', 'm', 83)", nullptr,
                         nullptr, nullptr);
            // Has to follow its entry directly, since last_insert_rowid() links the parameter to
            // the row just inserted. The printf call repeats one character 1048576 times, which
            // makes 1 MiB.
            sqlite3_exec(db,
                         "INSERT INTO parameters VALUES (last_insert_rowid(), printf('%.*c', 1048576, 'p'))",
                         nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const std::string zip = dir / "export.zip";
    ASSERT_EQ(Exporter().Export(zip), kesto::kNoError);
    EXPECT_EQ(WorkLeft(), 0);
    // The reading side needs a raised limit too: 256 MiB leaves ample room for a document of
    // somewhat more than 70 MiB. It is given to the archive here and to the XML verifier below.
    constexpr std::uint64_t kLarge = std::uint64_t{256} << 20;
    const settings::SignedArchive archive(zip, dir.Path().string(), kLarge);
    EXPECT_TRUE(archive.IsSignatureValid({keys->GetPublicKey()}));
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    ASSERT_TRUE(archive.ExtractVerifiedMembers({"audit-trail.xml"}, out.string(), {keys->GetPublicKey()}));
    const std::string xml = (out / "audit-trail.xml").string();
    // Guards the premise of the test: should the default limit grow beyond this document, the test
    // fails here and does not quietly stop covering the case.
    EXPECT_GT(fs::file_size(xml), settings::SignedArchive::kDefaultContentLimit);
    EXPECT_EQ(kesto::SignedXMLVerifier(xml, {keys->GetPublicKey()}, kLarge, util::XMLStylingInfo::GetExportView(locator))
                  .Check(),
              kesto::SignatureCheck::kValid);
}

// Asked to end (the program ends), an export stops at its next page of
// entries: no archive, no working directory left.
TEST_F(ReportExporterTest, AnExportAskedToEndStopsAndLeavesNothing)
{
    // An entry is needed because the request to end is looked at once per page, and an empty trail
    // has no pages.
    store->Write(5, "an entry");
    const std::string zip = dir / "export.zip";
    auto exporter = Exporter();
    exporter.AskToEnd();
    // Calls WriteArchive and not Export, so the error code is checked without an audit entry being
    // written. The export stops before the archive is begun, and the working directory goes when
    // WriteArchive returns.
    EXPECT_EQ(exporter.WriteArchive(zip), ReportExporter::kErrorWrite);
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(WorkLeft(), 0);
}

TEST_F(ReportExporterTest, TheArchiveAppearsUnderItsNameOnlyWhenCompleteAndSigned)
{
    store->Write(5, "an entry");
    const std::string zip = dir / "export.zip";
    const auto runner = std::make_shared<korvan::testing::WatchingZipRunner>(zip);
    {
        // The runner is in place for the export alone; the signature check further down runs after
        // it has been taken out again.
        kesto::testing::ScopedCommandRunner installed(runner);
        ASSERT_EQ(Exporter().Export(zip), kesto::kNoError);
    }
    // Shows that zip did run through the watching runner. Without that, a count of zero for the
    // final name would prove nothing.
    EXPECT_GE(runner->zipRuns, 2);
    EXPECT_EQ(runner->finalNameSeen, 0);
    const settings::SignedArchive archive(zip, dir.Path().string(), settings::SignedArchive::kDefaultContentLimit);
    EXPECT_TRUE(archive.IsSignatureValid({keys->GetPublicKey()}));
    EXPECT_EQ(WorkLeft(), 0);
}

TEST_F(ReportExporterTest, EachDocumentChecksOnlyWithTheStylesheetOfItsKind)
{
    // With the other kind's stylesheet a document still parses and is still
    // signed, but a browser shows an empty table: that is not the export.
    store->Write(5, "an entry");
    // White space around a stylesheet may differ between the resource and the document, so it is
    // cut off before the text is searched for.
    const auto trimmed = [](std::string text) {
        text.erase(0, text.find_first_not_of(" \t\r\n"));
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        return text;
    };
    const std::string audit = trimmed(util::XMLStylingInfo::GetAuditTrailStylesheet(locator));
    const std::string samplings = trimmed(util::XMLStylingInfo::GetSamplingsStylesheet(locator));
    // An empty text would be found at position 0 of any document, and the swap below would then
    // test nothing.
    ASSERT_FALSE(audit.empty());
    ASSERT_FALSE(samplings.empty());
    const kesto::SignedXMLVerifier verifier("", {keys->GetPublicKey()}, kesto::kDefaultSignedXMLMaxSize,
                                            util::XMLStylingInfo::GetExportView(locator));
    const struct {
        std::string file;
        // References to the two local strings above, which outlive this table.
        const std::string& own;
        const std::string& other;
        std::string root;
        std::string otherRoot;
    } documents[] = {{dir / "trail.xml", audit, samplings, "AuditTrail", "Samplings"},
                     {dir / "samplings.xml", samplings, audit, "Samplings", "AuditTrail"}};
    ASSERT_EQ(Exporter().SaveReportXmlToFile(documents[0].file, true, 0xFF), kesto::kNoError);
    // The store has no samplings, so this also covers an empty list: it is still written, signed
    // and valid.
    ASSERT_EQ(Exporter().SaveSamplingsXmlToFile(documents[1].file), kesto::kNoError);
    for (const auto& document : documents) {
        std::string text = Read(document.file);
        // The baseline: the document is valid untouched, so the refusals that follow come from the
        // edits. These add up on the same copy, first the stylesheet and then the root.
        EXPECT_EQ(verifier.CheckText(text), kesto::SignatureCheck::kValid) << document.file;
        const auto at = text.find(document.own);
        ASSERT_NE(at, std::string::npos) << document.file;
        text.replace(at, document.own.size(), document.other);
        EXPECT_EQ(verifier.CheckText(text), kesto::SignatureCheck::kInvalid) << document.file;
        // The unsigned root renamed to the other kind as well, so that its
        // stylesheet fits again: the signed list still says what it is.
        for (const std::string& tag : {"<" + document.root + ">", "</" + document.root + ">"}) {
            // Searching with the brackets hits the root's tags alone. The kind named in the
            // attribute of the signed list has no brackets around it and stays as signed.
            const auto tagAt = text.find(tag);
            ASSERT_NE(tagAt, std::string::npos) << tag;
            text.replace(tagAt, tag.size(), tag[1] == '/' ? "</" + document.otherRoot + ">"
                                                         : "<" + document.otherRoot + ">");
        }
        EXPECT_EQ(verifier.CheckText(text), kesto::SignatureCheck::kInvalid) << document.file;
    }
}

TEST_F(ReportExporterTest, FailuresAreReportedAuditedAndLeaveNoFiles)
{
    store->Write(5, "something");
    // A key pair that does not belong together cannot sign.
    const auto other = MakeKeys();
    settings::DeviceKeys broken(keys->GetPrivateKey(), other->GetPublicKey());
    const std::string zip = dir / "export.zip";
    // The number is the value of kErrorSignature. It is written out because the audit entry is
    // searched for the same digits below.
    EXPECT_EQ(Exporter(true, &broken).Export(zip), static_cast<kesto::ErrorCode>(-35297));
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(WorkLeft(), 0);
    auto entries = store->GetEntries();
    EXPECT_EQ(entries.back().category, 2);
    // Exactly one entry, as the failure is audited in Export and not a second time in the steps it
    // calls.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& e) { return e.message.find("-35297") != std::string::npos; }),
              1);

    // The two paths fail at different stages. An existing file is refused before a working
    // directory is made. A missing parent directory passes that first check, since lstat reports
    // ENOENT for it as well, so the document is already written when the export fails and has to
    // be cleaned up.
    for (const std::string& path : {dir / "missing/export.zip", dir / "taken.zip"}) {
        dir.WriteFile("taken.zip", "someone else's file");
        EXPECT_NE(Exporter().Export(path), kesto::kNoError) << path;
        EXPECT_EQ(WorkLeft(), 0);
    }
    EXPECT_EQ(dir.ReadFile("taken.zip"), "someone else's file");
    // Read again, as the earlier copy lacks the entries of the last two exports.
    entries = store->GetEntries();
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                             [](const auto& e) { return e.message == "Complete audit trail exported"; }));
}

TEST_F(ReportExporterTest, SamplingXmlOfOneRun)
{
    auto& values = settings->GetSettingsRepository()->GetSettings();
    values.SetValue<bool>("BarcodeScanNutrientPlate", true);
    // Scanning of the lid is off, so the barcode L-1 set below must not appear in the expected
    // text, while those of plate and location do.
    values.SetValue<bool>("BarcodeScanLid", false);
    values.SetValue<bool>("BarcodeScanSamplingLocation", true);
    WritableSamplingStatus status;
    status.SetPlateBarcode("P-1");
    status.SetLidBarcode("L-1");
    status.SetLocationBarcode("Room <4>");
    status.SetSamplingNote("note");
    status.SetParameters(std::chrono::seconds(10), 1000.0F,
                         std::make_shared<gas::CalibrationPoint>("Lid A", 100.0F, 0, 1), std::chrono::seconds(60), 2);
    status.Start();
    status.Success();
    SamplingSummary summary(status, "SN1", "Lab", {"Olga", "Admin"}, "olga", "UTC", kesto::UserType::kOperator);
    // Fixed times replace those of the run, so that the text can be compared exactly: 1700000000
    // is 22:13:20 UTC and 600 seconds later is 22:23:20. The settings say Europe/Zurich, which
    // would give 23:13:20, so the zone stored in the summary is the one that counts.
    summary.startTime = 1700000000;
    summary.endTime = 1700000600;
    EXPECT_EQ(ExportSamplingSummaryToXmlString(summary, *settings),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<sampling>\n"
              "\t<start_time>2023-11-14 22:13:20</start_time>\n"
              "\t<end_time>2023-11-14 22:23:20</end_time>\n"
              "\t<timezone>UTC</timezone>\n"
              "\t<username>Admin, Olga (olga)</username>\n"
              "\t<userrole>Operator</userrole>\n"
              "\t<volume>1000 SL</volume>\n"
              "\t<cycles>2</cycles>\n"
              "\t<inter_delay>60 s</inter_delay>\n"
              "\t<flowrate>100 SLPM</flowrate>\n"
              "\t<initial_delay>10 s</initial_delay>\n"
              "\t<sn>SN1</sn>\n"
              "\t<lid_type>Lid A</lid_type>\n"
              "\t<status>SUCCESS</status>\n"
              "\t<label>Lab</label>\n"
              "\t<plate_sn>P-1</plate_sn>\n"
              "\t<location>Room &lt;4&gt;</location>\n"
              "\t<samplingnote>note</samplingnote>\n"
              "</sampling>\n");

    // The name is passed without an extension; the function adds ".xml" and returns the full path
    // along with the result.
    const auto written = ExportSamplingSummaryToXmlFile(summary, *settings, dir / "sampling_001");
    EXPECT_EQ(written, std::make_pair(true, dir / "sampling_001.xml"));
    kesto::testing::LogCapture log;
    // The directory does not exist, so writing fails; the path tried is returned all the same and
    // also named in the log.
    const auto refused = ExportSamplingSummaryToXmlFile(summary, *settings, dir / "missing/sampling_001");
    EXPECT_EQ(refused, std::make_pair(false, dir / "missing/sampling_001.xml"));
    EXPECT_TRUE(log.Contains("Unable to write to output file: " + dir / "missing/sampling_001.xml"));
    EXPECT_EQ(SamplingExportFormatToString(1), "INVALID");
    EXPECT_EQ(SamplingExportFormatToString(2), "XML");
}

}  // namespace
}  // namespace korvan::report
