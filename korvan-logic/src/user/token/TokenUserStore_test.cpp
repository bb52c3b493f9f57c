/*
 * Checks token handling from the bottom layer up: raw memory, CRC pages and the page cache first,
 * then the dictionary that parses entries, then the token store and a login through the user
 * manager. The store tests generate a signing key pair in SetUp and put it into the configuration,
 * from which Store() builds a new store on every call. A configuration change must therefore come
 * before the Store() call that should see it. Images come from a store or are built with Handmade
 * and Image, are then altered, and are presented to a store that has to accept or refuse them with
 * a given error code.
 */
#include "korvan-logic/user/token/TokenUserStore.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sodium.h>

#include <gtest/gtest.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/user/token/TokenMemory.h"
#include "korvan-logic/user/token/signing/RawTokenSigning.h"
#include "user/UserTestSupport.h"

namespace korvan::user {
namespace {

using korvan::token::CachedToken;
using korvan::token::CrcToken;
using korvan::token::TokenDataDictionary;
using korvan::token::TokenMem;
using token::UserToken;

kesto::Binary Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(TokenMemoryTest, GoldenCrcsHeadersAndSizes)
{
    const std::string check = "123456789";
    // 0x4B37 is the published check value of CRC-16/MODBUS for this nine-digit string, so it pins
    // the polynomial, the start value and the bit order at once.
    EXPECT_EQ(CrcToken::Crc16(reinterpret_cast<const std::uint8_t*>(check.data()), 9), 0x4B37);
    const kesto::Binary zeros(30, 0);
    // The CRC of thirty zero bytes is not zero, so a page that is zero throughout, CRC bytes
    // included, does not pass the check.
    EXPECT_EQ(CrcToken::Crc16(zeros.data(), 30), 0x4FFE);

    struct Header {
        std::uint16_t id;
        std::size_t size;
        kesto::Binary bytes;
    };
    // The header is id, size and flags, each 16 bits with the low byte first. The signed flag is
    // bit 0 and the top flag bit makes the number of set bits even: 0xE06B with size 4 and the
    // signed flag has 8 + 1 + 1 = 10 and needs nothing, 0xE70C with size 5 has 8 + 2 + 1 = 11 and
    // gets 0x8000, the unsigned 0xA317 with size 64 has 8 + 1 = 9 and gets it too. The filler 0x5A
    // has four set bits and cannot shift the parity.
    for (const auto& h : {Header{0xE06B, 4, {0x6B, 0xE0, 0x04, 0x00, 0x01, 0x00}},
                          Header{0xE70C, 5, {0x0C, 0xE7, 0x05, 0x00, 0x01, 0x80}},
                          Header{0xA317, 64, {0x17, 0xA3, 0x40, 0x00, 0x00, 0x80}}}) {
        const TokenDataDictionary::TokenDataContainer entry(h.id, {h.id != 0xA317, false, false, 0},
                                                            kesto::Binary(h.size, 0x5A));
        EXPECT_EQ(entry.GetRawHeader(), h.bytes) << std::hex << h.id;
    }

    TokenMem big(8192, 32);
    CrcToken bigData(big);
    // Each 32-byte page gives up two bytes to its CRC: 8192 / 32 = 256 pages, times 30 usable
    // bytes is 7680.
    EXPECT_EQ(bigData.GetSize(), 7680);
    EXPECT_EQ(bigData.GetPageSize(), 30);
    kesto::Binary buffer(45);
    // This layer works in whole pages of 30 bytes. Offset 15 is not the start of a page and a
    // length of 45 is one and a half pages, and each mistake has its own error code.
    EXPECT_EQ(bigData.Read(15, buffer.data(), 30), -3);
    EXPECT_EQ(bigData.Read(0, buffer.data(), 45), -7);
    EXPECT_EQ(bigData.Write(0, buffer.data(), 45), -8);

    kesto::testing::LogCapture log;
    CachedToken cached(bigData);
    buffer.assign(4, 0xFF);
    EXPECT_EQ(cached.Read(0, buffer.data(), 4), 4);
    EXPECT_EQ(buffer, kesto::Binary(4, 0));
    // Read twice, still wrong: the page reads as zeros and is counted, not logged.
    EXPECT_EQ(cached.GetWrongCrcLineCount(), 1);
    EXPECT_EQ(log.Count("Wrong CRC on page 0"), 0);
    // The valid offsets end at 7679, so one byte at 7680 is already out of range.
    EXPECT_EQ(cached.Read(7680, buffer.data(), 1), -4);

    TokenMem small(4096, 32);
    // 4090 + 10 would end at 4100, so the write is cut at the end of the memory and reports the 6
    // bytes that fit.
    EXPECT_EQ(small.Write(4090, kesto::Binary(10, 1).data(), 10), 6);
    EXPECT_EQ(small.GetUsedSize(), 4096);
}

TEST(TokenMemoryTest, CacheWritesOnlyOnFlushAndGivesUpAfterElevenTries)
{
    TokenMem memory(256, 32);
    {
        CrcToken crc(memory);
        CachedToken cached(crc);
        // Offsets 28 to 31 cross from page 0 into page 1 because a page holds 30 bytes. The cache
        // accepts such a write, which the CRC layer beneath it would refuse.
        EXPECT_EQ(cached.Write(28, Bytes("abcd").data(), 4), 4);
    }
    EXPECT_EQ(memory.GetUsedSize(), 0) << "dropped without a flush";

    // A device that never reads back what was written.
    class Forgetful : public TokenMem {
    public:
        using TokenMem::TokenMem;
        // Claims full success without storing anything, so the cache can notice the failure just
        // by reading the page back.
        int Write(std::uint32_t, const std::uint8_t*, int length) override
        {
            ++writes;
            return length;
        }
        int writes = 0;
    } forgetful(64, 32);
    CachedToken cached(forgetful);
    ASSERT_EQ(cached.Write(0, Bytes("x").data(), 1), 1);
    kesto::testing::LogCapture log;
    EXPECT_EQ(cached.Flush(), -10);
    // The cached write itself did not reach the device, so all eleven writes come from the one
    // Flush call.
    EXPECT_EQ(forgetful.writes, 11);
    EXPECT_TRUE(log.Contains("Failed to flush page 0 after 11 tries."));
}

TEST(TokenDictionaryTest, ImportFindsTheMarkerAndRefusesDamage)
{
    struct Case {
        const char* what;
        kesto::Binary data;
        int expected;
        const char* logged;
    };
    // Builds one raw entry: a 6-byte header followed by the data. The size goes into a single byte
    // with a zero high byte, so the data must stay below 256 bytes.
    auto entry = [](std::uint16_t id, kesto::Binary data, std::uint16_t flags) {
        kesto::Binary bytes{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                            static_cast<std::uint8_t>(data.size()), 0, static_cast<std::uint8_t>(flags),
                            static_cast<std::uint8_t>(flags >> 8)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    };
    const kesto::Binary marker{0x83, 0xC2, 0x02, 0x0D};
    auto join = [](std::initializer_list<kesto::Binary> parts) {
        kesto::Binary all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const auto end = entry(0xE06B, {1, 2, 3, 4}, 0xFFFF);  // wrong parity is not looked at
    // The expected number counts the parsed entries, the end entry included: one entry plus the
    // end gives 2. A repeated id counts twice, giving 3, but the later data replaces the earlier.
    // In the erased header case the reported address is 10 because the 4 marker bytes and the 6
    // header bytes have been consumed by then.
    const Case cases[] = {
        {"marker later", join({{1, 2, 3}, marker, entry(0xE70C, Bytes("ab"), 1), end}), 2, nullptr},
        {"same id twice", join({marker, entry(0xE70C, Bytes("a"), 1), entry(0xE70C, Bytes("b"), 1), end}), 3,
         nullptr},
        {"no marker", join({entry(0xE70C, Bytes("ab"), 1)}), -1, "Unable to locate the Token Start Marker"},
        {"erased header", join({marker, {0xFF, 0xFF, 0, 0, 0, 0}}), -1, "Invalid Marker detected @ address = 10"},
        {"empty entry", join({marker, entry(0xE70C, {}, 1), end}), -1, "Unexpected end of token"},
    };
    for (const auto& c : cases) {
        kesto::testing::LogCapture log;
        TokenMem memory(4096, 32);
        CrcToken crc(memory);
        kesto::Binary padded = c.data;
        // Rounds up to whole 30-byte pages, since the CRC layer takes nothing else: the first case
        // has 3 + 4 + 8 + 10 = 25 bytes and grows to 30.
        padded.resize((padded.size() + 29) / 30 * 30, 0);
        ASSERT_EQ(crc.Write(0, padded.data(), static_cast<int>(padded.size())), static_cast<int>(padded.size()));
        CachedToken cached(crc);
        TokenDataDictionary dictionary;
        EXPECT_EQ(dictionary.ImportFromMemory(cached), c.expected) << c.what;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.what;
        }
        if (c.expected == 3) {
            EXPECT_EQ(dictionary.FindEntry(0xE70C)->GetData(), Bytes("b"));
        }
    }
    kesto::testing::LogCapture log;
    TokenMem memory(256, 32);
    EXPECT_FALSE(TokenDataDictionary().ExportToMemory(memory));
    EXPECT_TRUE(log.Contains("dictionary is not complete! last token entry is missing!"));
}

class TokenStoreTest : public testing::UserFixture {
protected:
    void SetUp() override
    {
        UserFixture::SetUp();
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        // The public key is what a store verifies tokens with; the private key belongs to the same
        // pair, so tokens signed with secretKey match this configuration.
        config["UserManager"]["ServiceKey"] = kesto::BinaryToHexString(publicKey);
        config["UserManager"]["ServicePrivateKey"] = kesto::BinaryToHexString(secretKey);
        config["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
    }
    std::shared_ptr<settings::configuration::UserManager> Section()
    {
        return std::make_shared<settings::configuration::UserManager>(config, "", "UserManager");
    }
    std::shared_ptr<TokenUserStore> Store()
    {
        return std::make_shared<TokenUserStore>(Section(), Repository(), sigc::slot<void()>());
    }
    // Supplies defaults that pass every creation check: model mask 2, a training expiration one
    // day ahead and a non-empty password. A test then overrides just the value it wants refused.
    std::pair<kesto::ErrorCode, std::shared_ptr<UserToken>> Create(TokenUserStore& store, const std::string& name,
                                                                   kesto::UserType type = kesto::UserType::kServiceEngineer,
                                                                   const std::string& password = "tok-pass")
    {
        return store.CreateNewToken(secretKey, name, "Anna", "Lee", type, 2, 0, now + 86400, password);
    }
    // A service-engineer token written field by field, then signed with key.
    static kesto::Binary Image(UserToken& token)
    {
        TokenMem memory(8192, 32);
        CrcToken crc(memory);
        CachedToken cached(crc);
        EXPECT_TRUE(token.ExportToMemory(cached));
        // Cuts the 8192 bytes down to the part that was written. The bytes are copied while the
        // cache is still alive, so this relies on ExportToMemory having flushed it.
        return {memory.GetBytes().begin(), memory.GetBytes().begin() + memory.GetUsedSize()};
    }
    // The order matters. The names go in before the password because the password verifier is
    // salted with them, and Sign comes last because the signature covers the signed entries
    // present at that moment.
    UserToken Handmade(const kesto::Binary& key, bool withModels, bool withPassword)
    {
        UserToken token;
        token.SetUserType(kesto::UserType::kServiceEngineer);
        token.SetUniqueName("hand");
        token.SetFirstName("Hans");
        token.SetLastName("Made");
        if (withModels) {
            token.SetAllowedModels(2);
        }
        token.SetTrainingExpiration(now + 86400);
        token.SetCompanyTag("KESTO");
        if (withPassword) {
            token.SetPassword("hand-pass");
        }
        token.Sign(key);
        return token;
    }
    // Recomputes the CRC of each 32-byte page over its first 30 bytes and stores it low byte first
    // in the last two. A trailing piece shorter than a page is left as it is.
    static void FixCrcs(kesto::Binary& image)
    {
        for (std::size_t page = 0; page + 32 <= image.size(); page += 32) {
            const auto crc = CrcToken::Crc16(image.data() + page, 30);
            image[page + 30] = static_cast<std::uint8_t>(crc & 0xFF);
            image[page + 31] = static_cast<std::uint8_t>(crc >> 8);
        }
    }

    Json::Value config;
    kesto::Binary publicKey = kesto::Binary(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary secretKey = kesto::Binary(crypto_sign_SECRETKEYBYTES);
};

TEST_F(TokenStoreTest, CreatedTokenExportsSignedAndImportsValid)
{
    auto store = Store();
    const auto [code, created] = Create(*store, "abcd", kesto::UserType::kServiceEngineer);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(created);
    const auto [exported, image] = store->GetTokenData("abcd");
    ASSERT_EQ(exported, 0);
    // Seven pages of 32 bytes, which carry up to 7 * 30 = 210 bytes of token data.
    EXPECT_EQ(image.size(), 224U);

    // The signed entries verify with an independent implementation.
    const auto message = created->GetDictionary().GetSignedData();
    const auto signature = created->GetDictionary().FindEntry(UserToken::kSignature)->GetData();
    // openssl reads the key as DER, so the raw 32-byte public key is appended to a fixed 12-byte
    // prefix.
    kesto::Binary der = kesto::HexStringToBinary("302a300506032b6570032100");
    der.insert(der.end(), publicKey.begin(), publicKey.end());
    auto write = [this](const std::string& name, const kesto::Binary& bytes) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    };
    write("msg.bin", message);
    write("sig.bin", signature);
    write("pub.der", der);
    // With -rawin openssl gets the message itself and not a digest of it. Error output is merged
    // into the pipe so that it shows up in the failure message. The test needs an openssl program
    // on the path.
    const std::string command = "openssl pkeyutl -verify -pubin -keyform DER -inkey '" + (dir / "pub.der") +
                                "' -rawin -in '" + (dir / "msg.bin") + "' -sigfile '" + (dir / "sig.bin") + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const std::string output = fgets(line, sizeof line, pipe) != nullptr ? line : "";
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_NE(output.find("Signature Verified Successfully"), std::string::npos) << output;

    UserToken imported;
    ASSERT_EQ(store->CreateUserTokenFromBinaryData(image, &imported), 0);
    EXPECT_EQ(store->CheckValidity(imported), 0);
    EXPECT_EQ(imported.GetUniqueName(), "abcd");
    EXPECT_EQ(imported.GetCompanyTag(), "KESTO");
    EXPECT_EQ(imported.GetUserType(), kesto::UserType::kServiceEngineer);
    EXPECT_TRUE(imported.IsPasswordCorrect("tok-pass"));
    EXPECT_FALSE(imported.IsPasswordCorrect("other"));
}

TEST_F(TokenStoreTest, CreationRefusals)
{
    auto store = Store();
    kesto::testing::LogCapture log;
    // Each call breaks one rule and keeps the other arguments good, so the code shows which check
    // fired: user type, empty password, empty signing key, training date in the past.
    EXPECT_EQ(Create(*store, "ua", kesto::UserType::kUserAdmin).first, 10427);
    EXPECT_TRUE(log.Contains("Invalid user type UA for token"));
    EXPECT_EQ(Create(*store, "se", kesto::UserType::kServiceEngineer, "").first, 10533);
    EXPECT_EQ(store->CreateNewToken({}, "se", "A", "B", kesto::UserType::kServiceEngineer, 2, 0, now + 100, "pw").first,
              10382);
    EXPECT_EQ(store->CreateNewToken(secretKey, "se", "A", "B", kesto::UserType::kServiceEngineer, 2, 0, now - 1, "pw")
                  .first,
              10316);
    config["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = false;
    // Uses a new store because the permission was switched off after the first one had been built.
    EXPECT_EQ(Create(*Store(), "se").first, 10951);
    EXPECT_FALSE(store->DoesUserExist("se"));
}

TEST_F(TokenStoreTest, PresentedImagesAreCheckedAgainstTheServiceKey)
{
    // Tokens are created in one store and presented to another, so the second one has no earlier
    // knowledge of "abcd".
    auto creator = Store();
    ASSERT_EQ(Create(*creator, "abcd").first, 0);
    const auto image = creator->GetTokenData("abcd").second;

    // One byte of the signed company tag changed, page CRCs made right again.
    auto tampered = image;
    const auto tag = std::search(tampered.begin(), tampered.end(), std::begin("KESTO"), std::end("KESTO") - 1);
    ASSERT_NE(tag, tampered.end());
    *tag = 'X';
    // Without new CRCs the changed page would count as damaged, and the refusal would not show
    // that the signature was checked.
    FixCrcs(tampered);
    auto store = Store();
    EXPECT_EQ(store->AddUserFromTokenData(tampered).first, 10817);
    EXPECT_FALSE(store->DoesUserExist("abcd"));

    // The password expiration is not signed: changing it keeps the token valid.
    UserToken later;
    ASSERT_EQ(store->CreateUserTokenFromBinaryData(image, &later), 0);
    later.SetPasswordExpirationDate(now + 999);
    EXPECT_EQ(store->AddUserFromTokenData(Image(later)).first, 0);
    store->ClearAllUsers();

    kesto::Binary otherPublic(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary otherSecret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(otherPublic.data(), otherSecret.data());
    auto foreign = Handmade(otherSecret, true, true);
    // This token is complete and properly signed, but with a key that does not belong to the
    // configured public key.
    EXPECT_EQ(store->AddUserFromTokenData(Image(foreign)).first, 10817);
    EXPECT_FALSE(store->DoesUserExist("hand"));

    // Signed without allowed models; an unsigned entry naming this model does not count.
    auto unsignedModels = Handmade(secretKey, false, true);
    unsignedModels.SetEntry(UserToken::kAllowedModels, {2, 0, 0, 0}, {});
    // The entry was added after signing and without the signed flag, so the signature still holds
    // and the code is 10310, not 10817. GetAllowedModels skips the unsigned entry and returns 0,
    // which shares no bit with this model.
    EXPECT_EQ(store->AddUserFromTokenData(Image(unsignedModels)).first, 10310);

    // No configured service key: every token is refused.
    config["UserManager"].removeMember("ServiceKey");
    EXPECT_EQ(Store()->AddUserFromTokenData(image).first, 10817);

    // Only the first 4096 bytes are read.
    auto padded = image;
    padded.resize(5000, 0xFF);
    // This store was built before the key was removed from the configuration and goes on accepting
    // tokens. The 0xFF filler after the image does no harm.
    EXPECT_EQ(store->AddUserFromTokenData(padded).first, 0);
    // A genuine "abcd" is held now: the tampered image is still refused.
    ASSERT_TRUE(store->DoesUserExist("abcd"));
    EXPECT_EQ(store->AddUserFromTokenData(tampered).first, 10817);
    kesto::Binary late(4096, 0);
    // The whole token now starts at offset 4096, just past the part that is read, so there is
    // nothing to parse.
    late.insert(late.end(), image.begin(), image.end());
    EXPECT_EQ(store->AddUserFromTokenData(late).first, 10254);
}

// An image from outside that is refused leaves one error line, not one per page.
TEST_F(TokenStoreTest, ARefusedImageLogsOneLine)
{
    auto store = Store();
    kesto::testing::LogCapture log;
    EXPECT_EQ(store->AddUserFromTokenData(kesto::Binary(4096, 0xA5)).first, 10254);
    std::vector<std::string> lines;
    for (const auto& entry : log.Entries()) {
        // Trace and debug lines are left out, so the comparison below covers the remaining levels.
        // 4096 bytes are 128 pages of 32, and all of them are reported in a single line.
        if (entry.level != "TRACE" && entry.level != "DEBUG") {
            lines.push_back(entry.level + " " + entry.message);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR Unable to parse the token data (128 pages with a wrong CRC)"}));
}

TEST_F(TokenStoreTest, TokenLoginThroughTheUserManager)
{
    auto users = std::make_shared<UserManager>(nullptr, OpenListFile(), nullptr, nullptr, nullptr, Repository(),
                                               Section(), mainloop);
    users->Initialize(nullptr);
    users->SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
    users->SetLoginService(std::make_shared<LoginService>());
    auto creator = Store();
    ASSERT_EQ(Create(*creator, "abcd").first, 0);
    const auto image = creator->GetTokenData("abcd").second;

    SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSessionWithToken(&session, image), 0);
    // The first wrong password costs nothing: the correct one on the next line is accepted without
    // a wait.
    EXPECT_EQ(users->LogIn(session, "wrong"), 10288);
    EXPECT_EQ(users->LogIn(session, "tok-pass"), 0);
    EXPECT_TRUE(users->IsTokenUser(session));
    EXPECT_EQ(users->GetCompanyTag(session), "KESTO");
    EXPECT_EQ(users->LogOut(session), 0);
    EXPECT_FALSE(users->GetTokenUserStore()->DoesUserExist("abcd")) << "forgotten at logout";

    auto bare = Handmade(secretKey, true, false);
    SessionId bareSession = 0;
    // A token without a password is refused, yet the call still hands out a session id. The login
    // on that session must fail as well, whatever password is given.
    EXPECT_EQ(users->OpenLoginSessionWithToken(&bareSession, Image(bare)), 10423);
    ASSERT_NE(bareSession, 0U);
    EXPECT_EQ(users->LogIn(bareSession, "anything"), 10423);
    EXPECT_FALSE(users->IsLoggedIn(bareSession));

    // A token's session is opened from the network: wrong passwords make the
    // name wait instead of blocking it. The free first mistake was "wrong"
    // above: a caller without a device token is a stranger after its login too.
    ASSERT_EQ(users->OpenLoginSessionWithToken(&session, image), 0);
    EXPECT_EQ(users->LogIn(session, "x"), 10288);
    EXPECT_EQ(users->LogIn(session, "x"), 10918);
    // While the wait is running even the correct password gets 10918.
    EXPECT_EQ(users->LogIn(session, "tok-pass"), 10918);
    EXPECT_GT(users->GetWebLoginWait(session), kesto::Duration::zero());
    EXPECT_FALSE(users->IsUserBlocked("abcd"));
}

}  // namespace
}  // namespace korvan::user
