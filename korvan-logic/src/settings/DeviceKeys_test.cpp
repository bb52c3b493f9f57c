/*
 * Runs DeviceKeys against real files in a temporary directory and checks its results with
 * libsodium: making, loading, keeping and refusing an Ed25519 pair and the token key stored beside
 * it. A test prepares the key file or leaves it out, opens it, constructs DeviceKeys on it, then
 * checks both the object and what is on disk. Opening the same path again with a second DeviceKeys
 * stands for the next start of the instrument.
 */
#include "korvan-logic/settings/DeviceKeys.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sodium.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

using korvan::settings::DeviceKeys;

// A new random pair for each object, so two of them serve as a right and a wrong key. The buffers
// get libsodium's sizes before the constructor body runs, because crypto_sign_keypair writes
// through bare pointers and checks no length.
struct Pair {
    kesto::Binary privateKey = kesto::Binary(64);
    kesto::Binary publicKey = kesto::Binary(32);
    Pair() { crypto_sign_keypair(publicKey.data(), privateKey.data()); }
};

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600.
unsigned Mode(const std::string& path)
{
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

class DeviceKeysTest : public ::testing::Test {
protected:
    // sodium_init returns 1 when an earlier test in the process has already initialised the
    // library, and -1 on failure, so both 0 and 1 must pass.
    DeviceKeysTest() { EXPECT_GE(sodium_init(), 0); }

    // The key file as the file repository hands it out: loaded when present,
    // always writing to the same place.
    std::shared_ptr<kesto::JsonFile> OpenKeyFile()
    {
        auto file = std::make_shared<kesto::JsonFile>(&reports_);
        file->TryInitializationWith(path_, true);
        file->SetWritableFile(path_);
        return file;
    }

    // Parses the file anew, so that checks see what was stored and not what some open JsonFile
    // still holds in memory.
    Json::Value ReadKeyFile()
    {
        kesto::JsonFile file(&reports_);
        file.TryLoadJsonFromFile(path_, true);
        return file.GetJson();
    }

    void WriteKeyFile(const std::string& text) { dir_.WriteFile("instrument-device-keys.json", text); }

    // Must stay declared before path_, which is built from it: members are initialised in order of
    // declaration.
    kesto::testing::TempDir dir_;
    std::string path_ = dir_ / "instrument-device-keys.json";
    kesto::testing::RecordingReportWriter reports_;
};

TEST_F(DeviceKeysTest, FirstStartCreatesAPrivateKeyFileAndTheNextStartReadsTheSamePair)
{
    kesto::Binary privateKey;
    kesto::Binary publicKey;
    {
        DeviceKeys keys(OpenKeyFile());
        privateKey = keys.GetPrivateKey();
        publicKey = keys.GetPublicKey();
        EXPECT_TRUE(keys.IsValid());
    }
    const Json::Value document = ReadKeyFile();
    EXPECT_EQ(document["DeviceKeys"]["PublicKey"].asString(), kesto::BinaryToHexString(publicKey));
    EXPECT_EQ(document["DeviceKeys"]["PrivateKey"].asString(), kesto::BinaryToHexString(privateKey));
    // 64 bytes at two hexadecimal digits each.
    EXPECT_EQ(document["DeviceKeys"]["PrivateKey"].asString().size(), 128u);
    EXPECT_EQ(Mode(path_), 0600u);

    DeviceKeys again(OpenKeyFile());
    EXPECT_EQ(again.GetPrivateKey(), privateKey);
    EXPECT_EQ(again.GetPublicKey(), publicKey);
}

TEST_F(DeviceKeysTest, UpperCaseKeysAreReadAndAnOpenKeyFileIsClosedToOthers)
{
    const Pair pair;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    auto upper = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    };
    WriteKeyFile(R"({"Other": 5, "DeviceKeys": {"PublicKey": ")" + upper(kesto::BinaryToHexString(pair.publicKey)) +
                 R"(", "PrivateKey": ")" + upper(kesto::BinaryToHexString(pair.privateKey)) + R"("}})");
    // Readable by everyone before the load, so the 0600 found afterwards can only come from
    // opening the keys.
    chmod(path_.c_str(), 0644);

    DeviceKeys keys(OpenKeyFile());
    EXPECT_EQ(keys.GetPrivateKey(), pair.privateKey);
    EXPECT_EQ(keys.GetPublicKey(), pair.publicKey);
    EXPECT_EQ(Mode(path_), 0600u);
    EXPECT_EQ(ReadKeyFile()["Other"].asInt(), 5);
}

// The pair is the instrument's identity: a key file that is there but holds no
// usable pair is damage. Its backup is taken; without a usable backup the
// file is kept as found and nothing is signed. A new pair only ever replaces
// no file at all.
TEST_F(DeviceKeysTest, APresentButUnusableKeyFileTakesItsBackupAndIsNeverReplaced)
{
    const Pair pair;
    const Pair other;
    const std::string publicHex = kesto::BinaryToHexString(pair.publicKey);
    const std::string privateHex = kesto::BinaryToHexString(pair.privateKey);
    const auto keys = [](const std::string& publicKey, const std::string& privateKey) {
        return R"({"DeviceKeys": {"PublicKey": ")" + publicKey + R"(", "PrivateKey": ")" + privateKey + R"("}})";
    };
    // The changed digit is still hexadecimal and the length still 64, so only comparing the public
    // key with the private one can reveal it.
    std::string oneDigitOff = publicHex;
    oneDigitOff[10] = oneDigitOff[10] == '0' ? '1' : '0';
    // Runs from a wrong JSON root over missing or mistyped members to texts of the right form that
    // make no pair. The short private key has 64 of its 128 digits, while the 'z' texts have the
    // right lengths and fail by their digits alone.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"array", "[]"},
        {"number", "42"},
        {"text", R"("x")"},
        {"no pair", "{}"},
        {"no private key", R"({"DeviceKeys": {"PublicKey": ")" + publicHex + R"("}})"},
        {"null private key", R"({"DeviceKeys": {"PublicKey": ")" + publicHex + R"(", "PrivateKey": null}})"},
        {"empty texts", keys("", "")},
        {"short private key", keys(publicHex, privateHex.substr(0, 64))},
        {"one digit of the public key changed", keys(oneDigitOff, privateHex)},
        {"public key of another pair", keys(kesto::BinaryToHexString(other.publicKey), privateHex)},
        {"not hexadecimal", keys(std::string(64, 'z'), std::string(128, 'z'))},
        {"numbers", R"({"DeviceKeys": {"PublicKey": 1, "PrivateKey": 2}})"},
    };
    // Differs from OpenKeyFile in the shape check, which is set before the load so that the load
    // can consult it and turn to the backup.
    const auto openChecked = [this] {
        auto file = std::make_shared<kesto::JsonFile>(&reports_);
        file->SetShapeCheck(&DeviceKeys::CheckShape);
        file->TryInitializationWith(path_, true);
        file->SetWritableFile(path_);
        return file;
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        WriteKeyFile(text);
        dir_.WriteFile("instrument-device-keys.json.-1", keys(publicHex, privateHex));
        {
            DeviceKeys loaded(openChecked());
            EXPECT_EQ(loaded.GetPrivateKey(), pair.privateKey);
            EXPECT_EQ(loaded.GetPublicKey(), pair.publicKey);
        }

        // The key file is not written again here, so the later comparison with text also proves
        // that loading from the backup left it alone.
        std::filesystem::remove(path_ + ".-1");
        kesto::testing::LogCapture log;
        // Covers a file refused by the shape check and one that reaches DeviceKeys unchecked. Both
        // are opened before the first DeviceKeys is constructed.
        for (auto file : {openChecked(), OpenKeyFile()}) {
            DeviceKeys kept(file);
            EXPECT_FALSE(kept.IsValid());
            EXPECT_FALSE(kept.Sign(kesto::Binary{1, 2, 3}));
        }
        EXPECT_EQ(dir_.ReadFile("instrument-device-keys.json"), text);
        // A save would have left a backup, so its absence is a second sign that nothing was
        // written.
        EXPECT_FALSE(std::filesystem::exists(path_ + ".-1"));
        EXPECT_FALSE(log.Contains(privateHex));
    }
}

// The device token key is made once, beside the pair, and read again at every
// start: a pair written before it existed keeps its bytes and gets one.
TEST_F(DeviceKeysTest, TheDeviceTokenKeyIsMadeOnceAndKept)
{
    const Pair pair;
    WriteKeyFile(R"({"Other": 5, "DeviceKeys": {"PublicKey": ")" + kesto::BinaryToHexString(pair.publicKey) +
                 R"(", "PrivateKey": ")" + kesto::BinaryToHexString(pair.privateKey) + R"("}})");
    // Capturing starts before the key is made, or a line logged while making it would be missed.
    kesto::testing::LogCapture log;
    kesto::Binary tokenKey;
    {
        DeviceKeys keys(OpenKeyFile());
        tokenKey = keys.GetDeviceTokenKey();
        EXPECT_EQ(tokenKey.size(), DeviceKeys::kDeviceTokenKeySize);
        EXPECT_EQ(keys.GetPrivateKey(), pair.privateKey);
    }
    const Json::Value document = ReadKeyFile();
    // The token key sits at the root of the document, next to "DeviceKeys" and not inside it.
    EXPECT_EQ(document["DeviceTokenKey"].asString(), kesto::BinaryToHexString(tokenKey));
    EXPECT_EQ(document["DeviceKeys"]["PrivateKey"].asString(), kesto::BinaryToHexString(pair.privateKey));
    EXPECT_EQ(document["Other"].asInt(), 5);
    EXPECT_EQ(Mode(path_), 0600u);
    EXPECT_EQ(DeviceKeys(OpenKeyFile()).GetDeviceTokenKey(), tokenKey) << "the next start";
    EXPECT_FALSE(log.Contains(kesto::BinaryToHexString(tokenKey)));

    // The backup has to go too, or the old keys could be loaded from it and this would be no first
    // start.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".-1");
    DeviceKeys fresh(OpenKeyFile());
    EXPECT_EQ(fresh.GetDeviceTokenKey().size(), DeviceKeys::kDeviceTokenKeySize);
    EXPECT_EQ(DeviceKeys(OpenKeyFile()).GetDeviceTokenKey(), fresh.GetDeviceTokenKey()) << "a new instrument's file";
}

// A new token key the key file cannot store would make tokens that the next
// start refuses: it is not used, and the log says why no token is given. (A
// directory put where the backup goes once the file is read fails the write,
// even for the superuser.)
TEST_F(DeviceKeysTest, ATokenKeyTheFileCannotStoreIsNotUsed)
{
    const Pair pair;
    const std::string pairOnly = R"({"DeviceKeys": {"PublicKey": ")" + kesto::BinaryToHexString(pair.publicKey) +
                                 R"(", "PrivateKey": ")" + kesto::BinaryToHexString(pair.privateKey) + R"("}})";
    for (const bool newInstrument : {false, true}) {
        SCOPED_TRACE(newInstrument ? "no key file yet" : "a pair without a token key");
        if (newInstrument) {
            std::filesystem::remove(path_);
        } else {
            WriteKeyFile(pairOnly);
        }
        auto file = OpenKeyFile();
        std::filesystem::create_directory(path_ + ".-1");
        kesto::testing::LogCapture log;
        const DeviceKeys keys(file);
        // In the second round the new pair is not stored either, yet it stays valid in memory;
        // only the token key is withheld.
        EXPECT_TRUE(keys.IsValid());
        EXPECT_TRUE(keys.GetDeviceTokenKey().empty());
        EXPECT_TRUE(log.Contains("The device token key could not be stored"));
        // The refused key must also leave the JSON in memory, or a later save of this file object
        // would store a key nobody uses.
        EXPECT_FALSE(file->GetJson().isMember("DeviceTokenKey"));
        EXPECT_EQ(std::filesystem::exists(path_), !newInstrument);
        if (!newInstrument) {
            EXPECT_EQ(keys.GetPrivateKey(), pair.privateKey);
            EXPECT_EQ(dir_.ReadFile("instrument-device-keys.json"), pairOnly);
        }
        std::filesystem::remove(path_ + ".-1");
    }
    // The same pair without the obstacle: an earlier failure must not keep a later start from
    // getting its token key.
    WriteKeyFile(pairOnly);
    EXPECT_EQ(DeviceKeys(OpenKeyFile()).GetDeviceTokenKey().size(), DeviceKeys::kDeviceTokenKeySize)
        << "stored once the file can be written";
    EXPECT_EQ(ReadKeyFile()["DeviceTokenKey"].asString().size(), 2 * DeviceKeys::kDeviceTokenKeySize);
}

TEST_F(DeviceKeysTest, PublicKeyDerIsTheSubjectPublicKeyInfoAndSignaturesVerify)
{
    DeviceKeys keys(OpenKeyFile());
    const kesto::Binary der = keys.GetPublicKeyDer();
    const kesto::Binary prefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    // 12 bytes of prefix and 32 of key. This has to stop the test on failure, as the lines below
    // index into der.
    ASSERT_EQ(der.size(), 44u);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), der.begin()));
    EXPECT_EQ(kesto::Binary(der.begin() + 12, der.end()), keys.GetPublicKey());

    const kesto::Binary message = {'a', 'b', 'c'};
    const auto signature = keys.Sign(message);
    ASSERT_TRUE(signature);
    // libsodium verifies the signature itself, returning 0 for a match, so the check does not
    // depend on DeviceKeys.
    EXPECT_EQ(crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                          keys.GetPublicKey().data()),
              0);
}

TEST_F(DeviceKeysTest, APairGivenAsBytesSignsOnlyWhenItIsValid)
{
    const Pair pair;
    const Pair other;
    EXPECT_TRUE(DeviceKeys(pair.privateKey, pair.publicKey).Sign({1, 2, 3}));
    // Ten bytes instead of 64, then 31 instead of 32, then correct sizes with a public key from
    // another pair: each alone must prevent signing.
    EXPECT_FALSE(DeviceKeys(kesto::Binary(10), pair.publicKey).Sign({1, 2, 3}));
    EXPECT_FALSE(DeviceKeys(pair.privateKey, kesto::Binary(31)).Sign({1, 2, 3}));
    EXPECT_FALSE(DeviceKeys(pair.privateKey, other.publicKey).Sign({1, 2, 3}));
    EXPECT_FALSE(DeviceKeys({}, {}).IsValid());
}

}  // namespace
