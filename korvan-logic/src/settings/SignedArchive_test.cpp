/*
 * Builds real zip files, signs them with new Ed25519 key pairs, then alters them and checks
 * whether SignedArchive still verifies, extracts or re-signs them. The fixture gives each test its
 * own temporary directory with two sample files, a work folder for scratch data and a target
 * folder for extraction, and checks on the two folders show whether a refused call left something
 * behind. Expected results come from unzip, openssl, libsodium and a message built by hand, so
 * they do not rest on SignedArchive's own reader. Content members have to be added before signing,
 * because verification demands that the two signature members come last. The programs zip, unzip,
 * zipnote, openssl and sh must be installed.
 */
#include "korvan-logic/settings/SignedArchive.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <sodium.h>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using korvan::settings::DeviceKeys;
using korvan::settings::SignedArchive;

std::unique_ptr<DeviceKeys> NewKeys()
{
    // libsodium writes a 64-byte secret key (seed followed by public key) and a 32-byte public key
    // without knowing the buffer sizes, so both buffers must have their full length beforehand.
    kesto::Binary privateKey(64);
    kesto::Binary publicKey(32);
    // libsodium takes the public key first while DeviceKeys takes the private one first. Both are
    // plain byte buffers, so a swap would still compile.
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    return std::make_unique<DeviceKeys>(privateKey, publicKey);
}

// Output of a program run directly; fails the test when it cannot run.
std::string RunProgram(const std::vector<std::string>& argv)
{
    const auto result = kesto::SystemCommandHelper::Run(argv);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string. The test is marked as failed and goes on with
    // whatever output there is.
    EXPECT_TRUE(result && result->Succeeded()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
    return result ? result->output : std::string();
}

std::vector<std::string> ListMembers(const std::string& archive)
{
    std::vector<std::string> names;
    // "-Z1" prints one bare name per line in the order of the central directory, so callers can
    // compare the order of members as well as their names. A name containing a line break would
    // come back as two entries.
    std::istringstream lines(RunProgram({"unzip", "-Z1", archive}));
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    return names;
}

// The signed message for members given as (name, data), written out by hand.
std::string SignedMessage(const std::vector<std::pair<std::string, std::string>>& members)
{
    // The message starts with this 17-byte line even when there are no members, so the message for
    // an empty list is not itself empty.
    std::string message = "signed-archive/2\n";
    // Appends the value with its highest byte first; the cast keeps the low 8 bits of each shift.
    // For 5003 and width 8 that is six zero bytes, then 0x13 and 0x8B. The width must not exceed
    // 8, or the shift would reach the 64 bits of the value.
    auto number = [&message](std::uint64_t value, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
            message += static_cast<char>(value >> shift);
        }
    };
    for (const auto& [name, data] : members) {
        // The lengths in front of name and data fix where each one ends. Without them ("ab", "c")
        // and ("a", "bc") would give the same message.
        number(name.size(), 4);
        message += name;
        number(data.size(), 8);
        message += data;
    }
    return message;
}

// Replaces the archive by one of these members, stored in this order.
void Repack(const std::string& path, const std::string& work,
            const std::vector<std::pair<std::string, std::string>>& members)
{
    const std::string folder = work + "/repack";
    fs::create_directories(folder);
    // zip updates an archive that already exists, so old members would survive without this
    // removal.
    fs::remove(path);
    for (const auto& [name, data] : members) {
        kesto::WriteToFile(folder + "/" + name, data);
        // One run per member fixes the member order. "-j" drops the folder from the stored name,
        // "-nw" turns off wildcard matching and "--" ends the options, so the name is stored as
        // given.
        EXPECT_EQ(kesto::SystemCommandHelper::ExecArgs({"zip", "-q", "-j", "-nw", path, "--", folder + "/" + name}),
                  0);
    }
    fs::remove_all(folder);
}

// Shared setup: googletest constructs a new object, and so a new directory and key pair, for each
// test. The members are public so that the tamper functions, which are not members of the class,
// can reach them.
class SignedArchiveTest : public ::testing::Test {
public:
    SignedArchiveTest()
    {
        // The result is 1 when the library was already initialised, which is normal from the
        // second test in a process on; a negative value means failure. ASSERT cannot be used in a
        // constructor.
        EXPECT_GE(sodium_init(), 0);
        fs::create_directories(work_);
        fs::create_directories(target_);
        dir_.WriteFile("settings.json", R"({"Language": "de_CH"})");
        // 5003 bytes: long enough to be cut at various places, and so repetitive that it
        // compresses to very little.
        dir_.WriteFile("users.txt", std::string(5000, 'u') + "end");
    }

    // Returns a new object on each call, so what a check finds comes from the file at path_ and
    // not from fields of an object used earlier. A smaller limit can be passed to test the size
    // check.
    SignedArchive Archive(std::uint64_t limit = SignedArchive::kDefaultContentLimit) const
    {
        return SignedArchive(path_, work_, limit);
    }

    // An archive of the two files signed by keys_.
    void MakeSignedArchive()
    {
        const auto archive = Archive();
        ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "settings.json"));
        ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "users.txt"));
        // Signing comes after both copies, as members added later would stand behind the
        // signature. A failed ASSERT leaves this helper but not the calling test. The caller must
        // remove an older archive first if it wants a new one.
        ASSERT_TRUE(archive.CreateAndAddSignature(*keys_));
    }

    std::vector<kesto::Binary> Trusted() const { return {keys_->GetPublicKey()}; }

    bool WorkDirectoryIsEmpty() const { return fs::is_empty(work_); }

    // Must stay the first field: members are initialised in declaration order, and the three paths
    // below are derived from this directory.
    kesto::testing::TempDir dir_;
    std::string path_ = dir_ / "export.zip";
    std::string work_ = dir_ / "work";
    std::string target_ = dir_ / "target";
    std::unique_ptr<DeviceKeys> keys_ = NewKeys();
};

TEST_F(SignedArchiveTest, AnArchiveSignedHereVerifiesHereAndWithAnIndependentTool)
{
    MakeSignedArchive();

    EXPECT_EQ(ListMembers(path_), (std::vector<std::string>{"settings.json", "users.txt", "zip-signature.sig",
                                                              "zip-public-key.der"}));
    EXPECT_TRUE(Archive().IsSignatureValid(Trusted()));
    // A key may be given in DER form as well as the raw 32 bytes that Trusted() passes.
    EXPECT_TRUE(Archive().IsSignatureValid({keys_->GetPublicKeyDer()}));
    EXPECT_TRUE(WorkDirectoryIsEmpty());

    // The signed message, built from what "unzip -p" prints for each content member.
    const std::string content = SignedMessage({{"settings.json", RunProgram({"unzip", "-p", path_, "settings.json"})},
                                               {"users.txt", RunProgram({"unzip", "-p", path_, "users.txt"})}});
    // Compares byte for byte with the hand-built message, which pins the signed format: a changed
    // header, length width or byte order fails here.
    const kesto::Binary ours = Archive().GetZipContent();
    EXPECT_EQ(std::string(ours.begin(), ours.end()), content);

    kesto::WriteToFile(dir_ / "content.bin", content);
    kesto::WriteToFile(dir_ / "signature.bin", RunProgram({"unzip", "-p", path_, "zip-signature.sig"}));
    const std::string der = RunProgram({"unzip", "-p", path_, "zip-public-key.der"});
    kesto::WriteToFile(dir_ / "key.der", der);
    // "-rawin" hands openssl the message itself instead of a digest, as Ed25519 signs the whole
    // message. "-pubin" with DER matches the public key member just as it is stored in the
    // archive.
    const std::string verified = RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                             dir_ / "key.der", "-rawin", "-in", dir_ / "content.bin", "-sigfile",
                                             dir_ / "signature.bin"});
    EXPECT_NE(verified.find("Signature Verified Successfully"), std::string::npos) << verified;

    const auto key = kesto::GetEd25519PublicKeyFromDer(kesto::Binary(der.begin(), der.end()));
    ASSERT_TRUE(key);
    const std::string signature = RunProgram({"unzip", "-p", path_, "zip-signature.sig"});
    // crypto_sign_verify_detached takes no signature length and reads 64 bytes, so a shorter
    // string must stop the test before the call.
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                          reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                                          key->data()),
              0);
}

TEST_F(SignedArchiveTest, ChangedContentAddedMembersMissingMembersAndForeignKeysFail)
{
    // One way to alter a freshly signed archive, with the result and the log text it must cause.
    // The log text matters because several cases share kInvalid, and it shows that the intended
    // check refused the archive.
    struct Case {
        const char* what;
        std::function<void(SignedArchiveTest&)> tamper;
        kesto::SignatureCheck expected;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"content member replaced",
         [](SignedArchiveTest& t) {
             t.dir_.WriteFile("settings.json", R"({"Language": "fr_CH"})");
             // zip replaces a member of the same name in its place, so the signature members stay
             // last and the check gets as far as the signature itself.
             ASSERT_TRUE(t.Archive().CopyFileToArchive(t.dir_ / "settings.json"));
         },
         kesto::SignatureCheck::kInvalid, "Signature could not be verified with public key."},
        {"one byte of the archive flipped",
         [](SignedArchiveTest& t) {
             std::string bytes = *kesto::ReadFileToString(t.path_);
             // The first member's data follows its local header, name and extra field.
             const auto u16 = [&bytes](std::size_t at) {
                 // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
                 // where char is signed. Zip stores its numbers with the low byte first.
                 return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
                        static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
             };
             // The fixed part of a local header has 30 bytes, with the name length at 26 and the
             // extra field length at 28. For "settings.json" (13) and an extra field of 0 bytes
             // this would change byte 45, the third byte of compressed data. The expected log
             // shows that unpacking fails before a signature is compared.
             bytes[30 + u16(26) + u16(28) + 2] ^= 0x01;
             kesto::WriteToFile(t.path_, bytes);
         },
         kesto::SignatureCheck::kInvalid, "Failed to extract zip file content"},
        {"member added after signing",
         [](SignedArchiveTest& t) {
             // An empty file adds no data, yet it is still a member and lands behind the signature
             // members, which is enough to be refused.
             t.dir_.WriteFile("extra.txt", "");
             ASSERT_TRUE(t.Archive().CopyFileToArchive(t.dir_ / "extra.txt"));
         },
         kesto::SignatureCheck::kInvalid, "Signature members are not the last members"},
        {"signature member removed",
         [](SignedArchiveTest& t) { RunProgram({"zip", "-q", "-d", t.path_, "zip-signature.sig"}); },
         kesto::SignatureCheck::kInvalid, "Failed to extract zip file signature zip-signature.sig"},
        {"signed again with a foreign key",
         [](SignedArchiveTest& t) { ASSERT_TRUE(t.Archive().CreateAndAddSignature(*NewKeys())); },
         kesto::SignatureCheck::kUnknownKey, "was made with a key that is not trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an archive without traces of the previous one, since copying into an
        // existing file would update it.
        fs::remove(path_);
        MakeSignedArchive();
        c.tamper(*this);
        // Starts after the alteration, so messages logged while building or altering the archive
        // cannot satisfy the check below.
        kesto::testing::LogCapture log;

        EXPECT_EQ(Archive().CheckSignature(Trusted()), c.expected);
        EXPECT_FALSE(Archive().IsSignatureValid(Trusted()));
        EXPECT_FALSE(Archive().ExtractVerifiedMembers({"settings.json", "users.txt"}, target_, Trusted()));
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_TRUE(fs::is_empty(target_));
    }
}

TEST_F(SignedArchiveTest, SigningAgainReplacesTheSignatureMembersAndNamesAreSigned)
{
    MakeSignedArchive();
    const kesto::Binary before = Archive().GetZipContent();
    ASSERT_TRUE(Archive().CreateAndAddSignature(*keys_));
    EXPECT_EQ(ListMembers(path_), (std::vector<std::string>{"settings.json", "users.txt", "zip-signature.sig",
                                                              "zip-public-key.der"}));
    // The signature members are not part of the signed message, so signing a second time leaves it
    // unchanged.
    EXPECT_EQ(Archive().GetZipContent(), before);
    EXPECT_TRUE(Archive().IsSignatureValid(Trusted()));

    // zipnote reads the format it prints: "@ name" selects an entry and "@=name" below it renames
    // it. The data stays untouched, so the failure below shows that the signature covers names
    // too.
    kesto::WriteToFile(dir_ / "rename.txt", std::string("@ users.txt\n@=people.txt\n@ (comment above this line)\n"));
    const auto renamed = kesto::SystemCommandHelper::Run({"zipnote", "-w", path_}, kesto::ReadFileToString(
                                                                                       dir_ / "rename.txt"));
    ASSERT_TRUE(renamed && renamed->Succeeded());
    EXPECT_EQ(Archive().GetContentMemberNames(), (std::vector<std::string>{"settings.json", "people.txt"}));
    EXPECT_EQ(Archive().CheckSignature(Trusted()), kesto::SignatureCheck::kInvalid);
}

TEST_F(SignedArchiveTest, ReSplitRenamedReorderedOrPaddedMembersFailAndExtractNothing)
{
    // The same bytes in all cases, with the genuine signature members put back.
    const std::string settings = R"({"Language": "de_CH"})";
    const std::string users = std::string(5000, 'u') + "end";
    MakeSignedArchive();
    const std::string signature = RunProgram({"unzip", "-p", path_, "zip-signature.sig"});
    const std::string der = RunProgram({"unzip", "-p", path_, "zip-public-key.der"});
    using Members = std::vector<std::pair<std::string, std::string>>;
    // Each case keeps the joined content bytes, apart from their order in "reordered". In
    // "re-split", 21 and 5003 bytes become 31 and 4993 with the same total of 5024, so just the
    // length fields tell them apart. In "padded", the empty "a.txt" adds 4 + 5 + 8 = 17 bytes to
    // the signed message.
    const std::pair<const char*, Members> cases[] = {
        {"re-split", {{"settings.json", settings + users.substr(0, 10)}, {"users.txt", users.substr(10)}}},
        {"renamed", {{"users.txt", settings}, {"settings.json", users}}},
        {"reordered", {{"users.txt", users}, {"settings.json", settings}}},
        {"padded", {{"settings.json", settings}, {"a.txt", ""}, {"users.txt", users}}},
    };
    for (const auto& [what, members] : cases) {
        SCOPED_TRACE(what);
        Members forged = members;
        // The signature members go last, where verification expects them, so that a refusal comes
        // from the signed message and not from the member order.
        forged.emplace_back("zip-signature.sig", signature);
        forged.emplace_back("zip-public-key.der", der);
        Repack(path_, work_, forged);
        EXPECT_EQ(Archive().CheckSignature(Trusted()), kesto::SignatureCheck::kInvalid);
        EXPECT_FALSE(Archive().ExtractVerifiedMembers({"settings.json", "users.txt"}, target_, Trusted()));
        EXPECT_TRUE(fs::is_empty(target_));
    }
    // The genuine members repacked the same way still verify.
    Repack(path_, work_, {{"settings.json", settings}, {"users.txt", users}, {"zip-signature.sig", signature},
                          {"zip-public-key.der", der}});
    EXPECT_EQ(Archive().CheckSignature(Trusted()), kesto::SignatureCheck::kValid);
}

TEST_F(SignedArchiveTest, OnlyTheExpectedMembersAreExtractedAsNewPrivateFiles)
{
    dir_.WriteFile("empty.txt", "");
    const auto archive = Archive();
    ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "settings.json"));
    ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "empty.txt"));
    ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "users.txt"));
    ASSERT_TRUE(archive.CreateAndAddSignature(*keys_));
    ASSERT_TRUE(archive.IsSignatureValid(Trusted()));

    // The list must name the content members exactly: one left out, one too many or one with a
    // path in front makes the call fail, although the signature is valid.
    EXPECT_FALSE(archive.ExtractVerifiedMembers({"settings.json", "users.txt"}, target_, Trusted()));
    EXPECT_FALSE(archive.ExtractVerifiedMembers({"settings.json", "empty.txt", "users.txt", "more.txt"}, target_,
                                                Trusted()));
    EXPECT_FALSE(archive.ExtractVerifiedMembers({"settings.json", "empty.txt", "../users.txt"}, target_, Trusted()));
    EXPECT_TRUE(fs::is_empty(target_));

    // The names may be given in another order than the archive holds them.
    ASSERT_TRUE(archive.ExtractVerifiedMembers({"users.txt", "settings.json", "empty.txt"}, target_, Trusted()));
    EXPECT_EQ(kesto::ReadFileToString(target_ + "/users.txt"), kesto::ReadFileToString(dir_ / "users.txt"));
    EXPECT_EQ(kesto::ReadFileToString(target_ + "/settings.json"), R"({"Language": "de_CH"})");
    struct stat status {};
    ASSERT_EQ(stat((target_ + "/users.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A file already in place is never overwritten, and nothing is left half done.
    fs::remove(target_ + "/settings.json");
    // users.txt stays in place while the two members stored before it are gone. The call must fail
    // on users.txt and must not leave a new settings.json behind.
    fs::remove(target_ + "/empty.txt");
    EXPECT_FALSE(archive.ExtractVerifiedMembers({"users.txt", "settings.json", "empty.txt"}, target_, Trusted()));
    EXPECT_FALSE(fs::exists(target_ + "/settings.json"));
}

TEST_F(SignedArchiveTest, AZipBombIsRefusedBeforeAnythingIsUnpacked)
{
    // 200 MB of zeros, a few hundred kilobytes on disk.
    const std::string bomb = dir_ / "bomb.zip";
    // The argument after the script becomes $0, and the quotes keep the path one word whatever it
    // contains. zip reads standard input for "-" and gives the member that same name, which is why
    // "-" is in the extraction list further down.
    ASSERT_EQ(kesto::SystemCommandHelper::ExecArgs(
                  {"sh", "-c", "head -c 200000000 /dev/zero | zip -q \"$0\" -", bomb}),
              0);
    // Makes sure that the file itself is small, so the refusal has to come from the size of the
    // content and not of the archive.
    ASSERT_LT(fs::file_size(bomb), 1000000u);
    const SignedArchive archive(bomb, work_, SignedArchive::kDefaultContentLimit);
    // Adding a member still works here; the limit takes effect once the content is to be signed,
    // read, verified or extracted.
    ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "settings.json"));
    kesto::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();

    EXPECT_FALSE(archive.CreateAndAddSignature(*keys_));
    EXPECT_TRUE(archive.GetZipContent().empty());
    EXPECT_FALSE(archive.IsSignatureValid(Trusted()));
    EXPECT_FALSE(archive.ExtractVerifiedMembers({"-", "settings.json"}, target_, Trusted()));

    // The bound covers all four calls together. It would be exceeded if they spent their time
    // unpacking the data before refusing it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(log.Contains("archive content exceeds"));
    EXPECT_TRUE(fs::is_empty(target_));
    EXPECT_TRUE(WorkDirectoryIsEmpty());
}

TEST_F(SignedArchiveTest, AMemberLargerThanItsEntryDeclaresIsCutOff)
{
    // 2 MB of zeros whose entry claims 1000 bytes: the listing alone would pass.
    dir_.WriteFile("zeros.bin", std::string(2000000, '\0'));
    // With a limit of 1000000 the declared sizes, 1000 + 21 bytes, fit easily, while the real
    // content of 2000021 bytes does not.
    const SignedArchive archive(path_, work_, 1000000);
    ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "zeros.bin"));
    ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "settings.json"));
    std::string bytes = *kesto::ReadFileToString(path_);
    const std::uint32_t lie = 1000;
    std::memcpy(&bytes[22], &lie, 4);  // local header, uncompressed size
    // Finds the first central directory header. It belongs to zeros.bin because that file was
    // added first.
    const std::size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // The uncompressed size is at offset 24 here but at 22 in the local header, and both copies
    // must agree on the false value. memcpy writes in the byte order of the host, so this needs a
    // little-endian machine, where 1000 becomes E8 03 00 00.
    std::memcpy(&bytes[central + 24], &lie, 4);
    kesto::WriteToFile(path_, bytes);
    kesto::testing::LogCapture log;

    EXPECT_FALSE(archive.CreateAndAddSignature(*keys_));
    EXPECT_TRUE(archive.GetZipContent().empty());
    EXPECT_TRUE(log.Contains("zeros.bin holds more than its declared 1000 bytes"));
}

TEST_F(SignedArchiveTest, NamesReachZipAsTheyAreAndFailuresAreReported)
{
    // In a shell the semicolon would start a second command, and to zip a leading dash can mean an
    // option and a star a pattern. The names must come back unchanged from the listing.
    dir_.WriteFile("a b;touch pwned", "x");
    dir_.WriteFile("-n*", "y");
    const auto archive = Archive();
    EXPECT_TRUE(archive.CopyFileToArchive(dir_ / "a b;touch pwned"));
    EXPECT_TRUE(archive.CopyFileToArchive(dir_ / "-n*"));
    EXPECT_EQ(archive.GetContentMemberNames(), (std::vector<std::string>{"a b;touch pwned", "-n*"}));
    // The relative path looks in the current directory of the test process, where a "touch"
    // started by a shell would have left its file.
    EXPECT_FALSE(fs::exists("pwned"));

    fs::create_directories(dir_.Path() / "folder" / "sub");
    dir_.WriteFile("folder/sub/c.txt", "z");
    EXPECT_TRUE(archive.CopyFolderToArchive(dir_ / "folder"));

    kesto::testing::LogCapture log;
    EXPECT_FALSE(archive.CopyFileToArchive(dir_ / "missing.json"));
    EXPECT_TRUE(log.Contains("Failed to add file " + (dir_ / "missing.json") + " to zip " + path_));
    EXPECT_FALSE(archive.CopyFolderToArchive(dir_ / "nofolder"));
    EXPECT_TRUE(log.Contains("Failed to add folder"));
    EXPECT_FALSE(SignedArchive(dir_ / "none.zip").IsSignatureValid(Trusted()));
}

TEST_F(SignedArchiveTest, NoDamageToTheArchiveLetsChangedContentPass)
{
    MakeSignedArchive();
    const kesto::Binary content = Archive().GetZipContent();
    const std::string original = *kesto::ReadFileToString(path_);
    kesto::testing::LogCapture quiet;
    // Every single flipped byte and every truncation: metadata is not signed, so
    // some damage may still pass, but never with other content.
    for (std::size_t at = 0; at < original.size(); ++at) {
        // Starts from the original bytes each time, so that damage does not add up. XOR with a
        // non-zero value changes the byte whatever it was.
        std::string damaged = original;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        kesto::WriteToFile(path_, damaged);
        // Passing is allowed here, for instance when a byte of metadata was hit, but then the
        // content must be the same as before the damage.
        if (Archive().IsSignatureValid(Trusted())) {
            EXPECT_EQ(Archive().GetZipContent(), content) << "flipped byte at " << at;
        }
        // Lengths run from 0, an empty file, to one byte less than the whole. Unlike a flipped
        // byte, a cut must never pass. The loop verifies twice per archive byte, so larger sample
        // files would slow it down quickly.
        kesto::WriteToFile(path_, original.substr(0, at));
        EXPECT_FALSE(Archive().IsSignatureValid(Trusted())) << "cut at " << at;
    }
}

TEST_F(SignedArchiveTest, AnArchiveOfOnlyTheSignatureMembersSignsAnEmptyList)
{
    MakeSignedArchive();
    RunProgram({"zip", "-q", "-d", path_, "settings.json", "users.txt"});
    ASSERT_TRUE(Archive().CreateAndAddSignature(*keys_));
    EXPECT_EQ(ListMembers(path_), (std::vector<std::string>{"zip-signature.sig", "zip-public-key.der"}));
    const std::string empty = SignedMessage({});
    // Just the 17-byte header. This keeps an empty member list distinct from the empty result that
    // GetZipContent gives on failure.
    EXPECT_EQ(Archive().GetZipContent(), kesto::Binary(empty.begin(), empty.end()));
    EXPECT_TRUE(Archive().IsSignatureValid(Trusted()));
    EXPECT_TRUE(Archive().ExtractVerifiedMembers({}, target_, Trusted()));
}

// Starts programs for real, but makes every "zip" run that adds the named file fail.
class FailingZipRunner : public kesto::CommandRunner {
public:
    explicit FailingZipRunner(std::string name) : name_(std::move(name)) {}
    // Expects argv to hold at least the program name. Calls that do not match go to the base
    // class, so unzip and the zip runs for content members do their real work.
    std::optional<kesto::ProgramResult> Run(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input) override
    {
        // Both signature members go in with one run of "zip".
        const bool names = std::any_of(argv.begin(), argv.end(),
                                       [this](const std::string& argument) { return argument.ends_with(name_); });
        if (argv[0] == "zip" && names) {
            // Returns a result instead of nullopt, to act as a zip that did start but reported an
            // error.
            return kesto::ProgramResult{256, ""};
        }
        return CommandRunner::Run(argv, input);
    }

private:
    std::string name_;
};

TEST_F(SignedArchiveTest, AnArchiveWhoseSignatureCouldNotBeAddedIsReportedUnsigned)
{
    for (const char* member : {"zip-signature.sig", "zip-public-key.der"}) {
        SCOPED_TRACE(member);
        fs::remove(path_);
        const auto archive = Archive();
        ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "settings.json"));
        {
            // The inner block ends the replacement before the checks below, so verification runs
            // with the real programs.
            kesto::testing::ScopedCommandRunner runner(std::make_shared<FailingZipRunner>(member));
            EXPECT_FALSE(archive.CreateAndAddSignature(*keys_));
        }
        EXPECT_FALSE(archive.IsSignatureValid(Trusted()));
        EXPECT_TRUE(WorkDirectoryIsEmpty());
    }
    // A damaged key pair never signs.
    EXPECT_FALSE(Archive().CreateAndAddSignature(DeviceKeys(kesto::Binary(64, 1), keys_->GetPublicKey())));
}

}  // namespace

namespace {

TEST_F(SignedArchiveTest, ASignaturePreparedFromTheBytesInHandEqualsOneMadeFromTheArchive)
{
    const std::string data = *kesto::ReadFileToString(dir_ / "users.txt");
    // Needs no archive: name, data and key are enough. The archive is built afterwards and has to
    // match what was signed.
    const auto prepared = SignedArchive::PrepareSignature("users.txt", data, *keys_, SignedArchive::kDefaultContentLimit);
    ASSERT_TRUE(prepared);
    const auto archive = Archive();
    ASSERT_TRUE(archive.CopyFileToArchive(dir_ / "users.txt", 1));
    ASSERT_TRUE(archive.AddPreparedSignature(*prepared));

    EXPECT_EQ(ListMembers(path_), (std::vector<std::string>{"users.txt", "zip-signature.sig", "zip-public-key.der"}));
    EXPECT_TRUE(Archive().IsSignatureValid(Trusted()));
    const std::string message = SignedMessage({{"users.txt", data}});
    EXPECT_EQ(Archive().GetZipContent(), kesto::Binary(message.begin(), message.end()));
    const std::string signature = RunProgram({"unzip", "-p", path_, "zip-signature.sig"});
    // Ed25519 signatures are deterministic, so the same key and message give the same 64 bytes and
    // can be compared directly.
    EXPECT_EQ(kesto::Binary(signature.begin(), signature.end()), keys_->Sign(Archive().GetZipContent()));
    EXPECT_TRUE(WorkDirectoryIsEmpty());
}

TEST_F(SignedArchiveTest, APreparedSignatureIsOnlyAddedToAnArchiveHoldingExactlyItsBytes)
{
    const std::string data = *kesto::ReadFileToString(dir_ / "users.txt");
    const auto prepared = SignedArchive::PrepareSignature("users.txt", data, *keys_, SignedArchive::kDefaultContentLimit);
    ASSERT_TRUE(prepared);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
    };
    std::string sameSizeOtherBytes = data;
    // Changes one 'u' and keeps the length of 5003, so comparing name and size alone would not
    // notice it.
    sameSizeOtherBytes[100] = 'v';
    const std::vector<Case> cases = {
        {"same size, other bytes", {{"users.txt", sameSizeOtherBytes}}},
        {"one byte more", {{"users.txt", data + "!"}}},
        {"other name", {{"people.txt", data}}},
        {"a second member", {{"users.txt", data}, {"extra.txt", "e"}}},
        {"a member before it", {{"extra.txt", "e"}, {"users.txt", data}}},
        {"already signed", {{"users.txt", data}, {"zip-signature.sig", std::string(64, 's')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Repack(path_, work_, c.members);
        kesto::testing::LogCapture log;
        EXPECT_FALSE(Archive().AddPreparedSignature(*prepared));
        EXPECT_TRUE(log.Contains("does not hold exactly the signed member users.txt"));
        // The refused call must also leave the archive without a valid signature, including the
        // case that already holds a member named like one.
        EXPECT_FALSE(Archive().IsSignatureValid(Trusted()));
    }
    fs::remove(path_);
    EXPECT_FALSE(Archive().AddPreparedSignature(*prepared));

    // Nothing is prepared for keys that cannot sign, a signature member's name
    // or more than the content limit.
    const DeviceKeys broken(kesto::Binary(64, 1), keys_->GetPublicKey());
    EXPECT_FALSE(SignedArchive::PrepareSignature("users.txt", data, broken, SignedArchive::kDefaultContentLimit));
    EXPECT_FALSE(
        SignedArchive::PrepareSignature("zip-signature.sig", data, *keys_, SignedArchive::kDefaultContentLimit));
    // The limit of 5002 is one byte below the size of the data, which checks the exact edge.
    EXPECT_FALSE(SignedArchive::PrepareSignature("users.txt", data, *keys_, data.size() - 1));
}

// A signature prepared from a file read in pieces is the one prepared from its
// bytes in hand, for a file of many pieces too; a link, a file over the limit
// or a missing one gets none.
TEST_F(SignedArchiveTest, ASignaturePreparedFromAFileEqualsOnePreparedFromItsBytes)
{
    std::string large;
    for (int i = 0; large.size() < 700 * 1024; ++i) {
        // Entries differ from each other through the growing number, so a piece that was lost,
        // repeated or swapped would change the checksum and the signature. The loop stops at the
        // first size of at least 716800 bytes.
        large += "<entry>" + std::to_string(i * 7919LL) + "</entry>\n";
    }
    dir_.WriteFile("large.xml", large);
    for (const std::string name : {"users.txt", "large.xml"}) {
        SCOPED_TRACE(name);
        const std::string data = *kesto::ReadFileToString(dir_ / name);
        const auto inHand = SignedArchive::PrepareSignature(name, data, *keys_, SignedArchive::kDefaultContentLimit);
        const auto fromFile =
            SignedArchive::PrepareSignatureOfFile(name, dir_ / name, *keys_, SignedArchive::kDefaultContentLimit);
        // Both results must exist before their fields are read below.
        ASSERT_TRUE(inHand && fromFile);
        EXPECT_EQ(fromFile->member, inHand->member);
        EXPECT_EQ(fromFile->size, inHand->size);
        EXPECT_EQ(fromFile->crc, inHand->crc);
        EXPECT_EQ(fromFile->signature, inHand->signature);
        EXPECT_EQ(fromFile->publicKeyDer, inHand->publicKeyDer);
    }
    // The link points to a file that could be signed under this limit, so the refusal must come
    // from the link itself.
    fs::create_symlink(dir_ / "large.xml", dir_ / "link.xml");
    EXPECT_FALSE(SignedArchive::PrepareSignatureOfFile("link.xml", dir_ / "link.xml", *keys_,
                                                       SignedArchive::kDefaultContentLimit));
    EXPECT_FALSE(SignedArchive::PrepareSignatureOfFile("large.xml", dir_ / "large.xml", *keys_, large.size() - 1));
    EXPECT_FALSE(SignedArchive::PrepareSignatureOfFile("none.xml", dir_ / "none.xml", *keys_,
                                                       SignedArchive::kDefaultContentLimit));
    // The last 32 bytes of a libsodium secret key hold its public key. Here they are all 1 and do
    // not match the public key given beside them.
    const DeviceKeys broken(kesto::Binary(64, 1), keys_->GetPublicKey());
    EXPECT_FALSE(SignedArchive::PrepareSignatureOfFile("large.xml", dir_ / "large.xml", broken,
                                                       SignedArchive::kDefaultContentLimit));
}

}  // namespace
