/*
 * Builds small zip archives byte by byte and checks which of them ZipArchiveReader opens, refuses
 * or reads back. An Entry describes one member together with the ways its headers may disagree;
 * LocalRecord turns it into the bytes in front of the directory, and MakeZip joins the records,
 * adds the central directory and closes with the end record. Both take their values from the same
 * Entry, so a disagreement exists only where a test asks for one. The tests write the bytes to a
 * temporary folder, open them with limits and compare the error text or the unpacked data.
 */
#include "korvan-logic/settings/ZipArchiveReader.h"

#include <functional>

#include <gtest/gtest.h>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

using korvan::settings::ZipArchiveReader;

// One stored member of a hand-made archive, with knobs for lies.
struct Entry {
    // The constructor lets a plain member be written as {"a", "1"}; the other knobs keep their
    // defaults until a test sets them by name.
    Entry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
    std::string name;
    std::string data;
    std::string localName;  // empty: same as name
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    bool zip64Size = false;  // central uncompressed size 0xFFFFFFFF, the claim in a zip64 extra
    std::uint64_t zip64Value = 0;
    bool localRecord = true;       // false: no local record of its own
    std::int64_t localOffset = -1;  // where its central entry says the local record is
    bool listed = true;             // false: a local record the directory does not list
    std::string compressed;         // the stored bytes when not data itself (deflated)
    // Lies of the local header alone, XORed into its fields.
    std::uint16_t localFlags = 0;
    std::uint32_t localCrc = 0;
    std::uint32_t localSize = 0;
    bool zerosInLocal = false;  // checksum and sizes left to a data descriptor
    enum Descriptor { kNone, kSigned, kBare } descriptor = kNone;

    const std::string& Stored() const { return compressed.empty() ? data : compressed; }
};

// Zip numbers are stored low byte first, so 10 becomes 0A 00. Bits above the sixteenth are dropped
// without notice, which limits names and entry counts to 65535.
void Put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// The low half goes first, so 0x04034b50 comes out as 50 4B 03 04, the letters PK followed by 3
// and 4.
void Put32(std::string& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// Plain CRC-32, one bit at a time and without a table, so it stays independent of how the reader
// computes its own. Empty data gives 0, because the start value is simply inverted back.
std::uint32_t Crc(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        // char may be signed; without the cast a byte from 0x80 up would be sign-extended and
        // disturb the upper 24 bits of the checksum.
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
    }
    return ~crc;
}

// The fixed part is 30 bytes long, then come the name, the stored bytes and perhaps a descriptor.
// The tests rely on that 30 when they compute offsets into an archive.
std::string LocalRecord(const Entry& e)
{
    std::string out;
    const std::string& local = e.localName.empty() ? e.name : e.localName;
    const std::uint32_t crc = e.zerosInLocal ? 0 : Crc(e.data);
    const auto stored = static_cast<std::uint32_t>(e.zerosInLocal ? 0 : e.Stored().size());
    const auto size = static_cast<std::uint32_t>(e.zerosInLocal ? 0 : e.data.size());
    Put32(out, 0x04034b50);
    Put16(out, 10);
    // XOR with 0 changes nothing, so an untouched knob gives an honest header, and a set bit flips
    // just that bit against the directory.
    Put16(out, e.flags ^ e.localFlags);
    Put16(out, e.method);
    Put32(out, 0);
    Put32(out, crc ^ e.localCrc);
    Put32(out, stored);
    Put32(out, size ^ e.localSize);
    Put16(out, static_cast<std::uint32_t>(local.size()));
    Put16(out, 0);
    out += local + e.Stored();
    if (e.descriptor != Entry::kNone) {
        // The signature in front of a descriptor is optional in the format: kSigned gives 16
        // bytes, kBare the same values in 12.
        if (e.descriptor == Entry::kSigned) {
            Put32(out, 0x08074b50);
        }
        Put32(out, Crc(e.data));
        Put32(out, static_cast<std::uint32_t>(e.Stored().size()));
        Put32(out, static_cast<std::uint32_t>(e.data.size()));
    }
    return out;
}

// Members are laid out in the order given. The prefix counts in the offsets, which are measured
// from the start of the file.
std::string MakeZip(const std::vector<Entry>& all, const std::string& prefix = "")
{
    std::string out = prefix;
    std::vector<std::uint32_t> offsets;
    std::vector<Entry> entries;
    for (const Entry& e : all) {
        if (e.listed) {
            // Taken before the record is appended, so out.size() is where this member's record
            // will begin. A localOffset of 0 or more replaces it.
            offsets.push_back(static_cast<std::uint32_t>(e.localOffset >= 0 ? e.localOffset : out.size()));
            entries.push_back(e);
        }
        if (e.localRecord) {
            out += LocalRecord(e);
        }
    }
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::string extra;
        // The extra field has id 1 and length 8, followed by the 64-bit size, low half first. The
        // reader must look there because the normal size field holds 0xFFFFFFFF.
        if (e.zip64Size) {
            Put16(extra, 1);
            Put16(extra, 8);
            Put32(extra, static_cast<std::uint32_t>(e.zip64Value));
            Put32(extra, static_cast<std::uint32_t>(e.zip64Value >> 32));
        }
        const auto compressed = static_cast<std::uint32_t>(e.Stored().size());
        const std::uint32_t size = e.zip64Size ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.data.size());
        // Each directory entry takes 46 bytes plus name and extra. The local knobs are not applied
        // here, which is what makes the two headers differ.
        Put32(out, 0x02014b50);
        Put16(out, 45);
        Put16(out, 10);
        Put16(out, e.flags);
        Put16(out, e.method);
        Put32(out, 0);
        Put32(out, Crc(e.data));
        Put32(out, compressed);
        Put32(out, size);
        Put16(out, static_cast<std::uint32_t>(e.name.size()));
        Put16(out, static_cast<std::uint32_t>(extra.size()));
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, 0);
        Put32(out, 0);
        Put32(out, offsets[i]);
        out += e.name + extra;
    }
    // Must be measured before the end record is appended, or that record would count as part of
    // the directory.
    const auto directorySize = static_cast<std::uint32_t>(out.size()) - directory;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, directorySize);
    Put32(out, directory);
    Put16(out, 0);
    return out;
}

TEST(ZipArchiveReaderTest, CraftedArchivesAreRefusedBeforeAnythingIsUnpacked)
{
    kesto::testing::TempDir dir;
    const std::string big(3000, 'b');
    std::vector<Entry> many;
    // Eleven members, one more than the limit of 10 set below.
    for (int i = 0; i < 11; ++i) {
        many.push_back({"m" + std::to_string(i), "x"});
    }
    // A member whose local record lies inside another member's data.
    Entry inner{"inner", big};
    inner.localRecord = false;
    // The outer member comes first in its archive, so its data starts after the 30 header bytes
    // and the 5 letters of its name, at 35. The record of inner lies exactly there. Together the
    // two claim 3035 + 3000 bytes, below the total limit of 10000, so the size check does not hide
    // the overlap.
    inner.localOffset = 30 + 5;
    const Entry outer{"outer", LocalRecord(inner)};
    Entry claim{"huge", "x"};
    claim.method = 8;
    claim.zip64Size = true;
    // One stored byte claims to unpack to 2^62 bytes.
    claim.zip64Value = 1ull << 62;
    Entry renamed{"settings.json", "{}"};
    // Both names have 13 letters, so comparing lengths alone would not find the difference.
    renamed.localName = "settingz.json";
    Entry encrypted{"a", "x"};
    encrypted.flags = 1;
    Entry imploded{"a", "x"};
    imploded.method = 6;
    // What a stream reader sees differs from what the directory lists.
    Entry longer{"a", "abc"};
    // 3 XOR 1 is 2: the local header gives two bytes where the directory gives three.
    longer.localSize = 1;
    Entry otherCrc{"a", "abc"};
    otherCrc.localCrc = 0x100;
    Entry otherFlags{"a", "abc"};
    otherFlags.localFlags = 0x0800;
    Entry noDescriptor{"a", "abc"};
    // Bit 3 promises a descriptor after the data, but none is written, so the next bytes already
    // belong to the following record.
    noDescriptor.flags = 0x0008;
    noDescriptor.zerosInLocal = true;
    Entry hidden{"payload.json", "{\"admin\":true}"};
    hidden.listed = false;

    const std::vector<std::pair<std::vector<Entry>, std::string>> cases = {
        {{{"a", "1"}, {"a", "2"}}, "duplicate or invalid member name a"},
        {{renamed}, "local and central names differ"},
        {{{"../escape", "x"}}, "invalid member name"},
        {{{"dir/../../escape", "x"}}, "invalid member name"},
        {{{"/etc/passwd", "x"}}, "invalid member name"},
        {{{"dir\\evil", "x"}}, "invalid member name"},
        {{{"new\nline", "x"}}, "invalid member name"},
        {{{"", "x"}}, "invalid member name"},
        {{encrypted}, "encrypted member"},
        {{imploded}, "unsupported compression"},
        {many, "too many members"},
        {{claim}, "exceeds"},
        {{outer, inner}, "members overlap"},
        {{longer}, "local and central sizes or checksums differ"},
        {{otherCrc}, "local and central sizes or checksums differ"},
        {{otherFlags}, "local and central entries differ"},
        {{noDescriptor, {"b", "x"}}, "missing or wrong data descriptor"},
        {{{"a", "1"}, hidden, {"b", "2"}}, "belong to no listed member"},
        {{{"a", "1"}, hidden}, "belong to no listed member"},
    };
    ZipArchiveReader::Limits limits;
    limits.maxMembers = 10;
    limits.maxTotalSize = 10000;
    for (const auto& [entries, message] : cases) {
        SCOPED_TRACE(message);
        kesto::WriteToFile(dir / "crafted.zip", MakeZip(entries));
        std::string error;
        EXPECT_FALSE(ZipArchiveReader::Open(dir / "crafted.zip", limits, &error).has_value());
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
    // Bytes before the first member: a stream reader may find a member there.
    std::string error;
    // The hidden record fills bytes 0 to 36 (30 + 6 + 1), and the listed member starts at 37.
    kesto::WriteToFile(dir / "crafted.zip", MakeZip({{"a", "1"}}, LocalRecord({"hidden", "x"})));
    EXPECT_FALSE(ZipArchiveReader::Open(dir / "crafted.zip", limits, &error).has_value());
    EXPECT_NE(error.find("bytes at offset 0 belong to no listed member"), std::string::npos) << error;
    // A descriptor whose values are not the directory's.
    Entry described = noDescriptor;
    described.descriptor = Entry::kSigned;
    std::string zip = MakeZip({described});
    // The record without its descriptor is 34 bytes long (30 + 1 + 3) and the signature takes 4,
    // so the checksum sits at 38. Replacing four bytes by four keeps the later offsets right.
    zip.replace(LocalRecord(noDescriptor).size() + 4, 4, std::string(4, '\0'));  // the descriptor's CRC-32
    kesto::WriteToFile(dir / "crafted.zip", zip);
    EXPECT_FALSE(ZipArchiveReader::Open(dir / "crafted.zip", limits, &error).has_value());
    EXPECT_NE(error.find("missing or wrong data descriptor"), std::string::npos) << error;

    // The central directory is capped before it is read.
    limits.maxDirectorySize = 100;
    kesto::WriteToFile(dir / "crafted.zip", MakeZip({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    EXPECT_FALSE(ZipArchiveReader::Open(dir / "crafted.zip", limits, &error).has_value());
    EXPECT_NE(error.find("central directory too large"), std::string::npos) << error;

    // A plain archive of the same builder passes, folders and dots in names
    // included, and so do members followed by a data descriptor, with or
    // without its signature, that agrees with the directory.
    limits.maxDirectorySize = 4096;
    Entry bare = described;
    bare.name = "bare";
    bare.descriptor = Entry::kBare;
    Entry repeated = described;
    repeated.name = "repeated";
    // The local header now carries the real checksum and sizes, and the descriptor gives them a
    // second time.
    repeated.zerosInLocal = false;
    kesto::WriteToFile(dir / "plain.zip",
                       MakeZip({{"dir/", ""}, {"dir/a..b.txt", "abc"}, {"big", big}, described, bare, repeated}));
    const auto reader = ZipArchiveReader::Open(dir / "plain.zip", limits, &error);
    ASSERT_TRUE(reader.has_value()) << error;
    ASSERT_EQ(reader->Members().size(), 6U);
    // Members are addressed in directory order: 1 is dir/a..b.txt and 4 is bare.
    EXPECT_EQ(reader->ReadMember(1, &error), kesto::Binary({'a', 'b', 'c'}));
    EXPECT_EQ(reader->ReadMember(4, &error), kesto::Binary({'a', 'b', 'c'}));
}

// Checksums of every length around the eight-byte steps and of a long member
// agree with the bit-by-bit reference; one changed byte anywhere is caught.
TEST(ZipArchiveReaderTest, ChecksumsOfAnyLengthAreVerified)
{
    kesto::testing::TempDir dir;
    std::string noise;
    std::uint32_t state = 12345;
    for (int i = 0; i < 5003; ++i) {
        // A fixed start value gives the same noise on each run, so a failure can be repeated; the
        // unsigned product wraps by design.
        state = state * 1103515245u + 12345u;
        noise += static_cast<char>(state >> 24);
    }
    std::vector<Entry> entries;
    for (std::size_t length = 0; length < 20; ++length) {
        entries.push_back({"m" + std::to_string(length), noise.substr(0, length)});
    }
    entries.push_back({"long", noise});
    kesto::WriteToFile(dir / "sizes.zip", MakeZip(entries));
    std::string error;
    const auto reader = ZipArchiveReader::Open(dir / "sizes.zip", {}, &error);
    ASSERT_TRUE(reader.has_value()) << error;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        SCOPED_TRACE(entries[index].name);
        const auto data = reader->ReadMember(index, &error);
        ASSERT_TRUE(data.has_value()) << error;
        EXPECT_EQ(std::string(data->begin(), data->end()), entries[index].data);
    }

    // The first byte, the last byte of the first step of eight, one in the middle, and the final
    // byte, which lies in the three left over (5003 = 625 * 8 + 3).
    for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{4000}, noise.size() - 1}) {
        SCOPED_TRACE(at);
        std::string zip = MakeZip({{"long", noise}});
        zip[30 + 4 + at] ^= 0x40;  // inside the data, after the local header and name
        kesto::WriteToFile(dir / "changed.zip", zip);
        const auto changed = ZipArchiveReader::Open(dir / "changed.zip", {}, &error);
        // Opening must succeed, since both headers still agree; only reading the data can show the
        // change.
        ASSERT_TRUE(changed.has_value()) << error;
        EXPECT_FALSE(changed->ReadMember(0, &error).has_value());
        EXPECT_NE(error.find("checksum mismatch"), std::string::npos) << error;
    }
}

}  // namespace
