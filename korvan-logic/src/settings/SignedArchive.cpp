/*
 * Builds, signs, checks and unpacks zip archives whose content is covered by an Ed25519 signature
 * stored in two members of the same archive. Content goes in through runs of "zip" and comes back
 * through ZipArchiveReader, and ReadContent turns it into the one byte string that is both signed
 * and verified. A signature is made either over the finished archive or ahead of it over data in
 * hand, and is then matched against the archive before it is added. Content has to be added before
 * the signature, because checking demands the signature members last. ArchiveBuild gives an
 * archive a directory beside its destination, and Commit renames it into place.
 */
#include "korvan-logic/settings/SignedArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <glib.h>
#include <sodium.h>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace korvan::settings {
namespace {

// The signed message: this header, then for each content member in archive
// order its name's length (4 bytes), its name, its size (8 bytes, both big
// endian) and its data. Lengths before every variable part make the split
// between members, their names and their order part of what is signed.
constexpr char kSignedMessageHeader[] = "signed-archive/2\n";

// The shift starts at the top byte, so the most significant byte goes first: 300 with width 4
// appends 0, 0, 1, 44. A value too large for the width loses its high bytes without notice.
void AppendNumber(kesto::Binary& bytes, std::uint64_t value, int width)
{
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// These members stay out of the signed message, since a signature cannot cover itself. Signing
// ahead also refuses a content member under either name, because ReadContent would skip it.
bool IsSignatureMember(const std::string& name)
{
    return name == SignedArchive::kSignatureMember || name == SignedArchive::kPublicKeyMember;
}

// A path handed to "zip" before the "--" separator must not look like an option.
// A file handed to the archive is the file itself: "zip" would store whatever
// a link points to, so a link planted where the instrument keeps its files
// would carry an outside file into a signed archive.
bool IsLinkOrLog(const std::string& file)
{
    // lstat looks at the link itself, where stat would report on its target. A path that cannot be
    // examined counts as no link, so a missing file is not refused here.
    struct stat info {};
    if (lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        LOG(ERROR) << "Refused to archive the symbolic link " << file;
        return true;
    }
    return false;
}

// "-a.zip" becomes "./-a.zip", which names the same file. An empty path is passed on unchanged.
std::string AsArgument(const std::string& path)
{
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// A name that can be written into a directory as it is: no directories, no
// way out of the directory.
bool IsPlainFileName(const std::string& name)
{
    // A zero byte would end the path early when it is handed to open(): "a", zero, "b" would
    // create the file "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Writes data to a new file that nobody else can have prepared: an existing
// file or a link in its place makes it fail.
bool WriteNewFile(const std::string& path, const kesto::Binary& data, std::size_t offset, std::size_t size)
{
    // The caller guarantees that offset and size lie within data. The mode lets the owner alone
    // read and write the file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        LOG(ERROR) << "Unable to create " << path << ": " << std::strerror(errno);
        return false;
    }
    const std::uint8_t* bytes = data.data() + offset;
    // write() may take fewer bytes than it was given, so the loop goes on from where it stopped.
    // With size 0 it does not run and an empty file is the result.
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 counts as failure too, otherwise the loop could spin without progress. The
        // partial file is removed, so a failure leaves no truncated one behind.
        if (written <= 0) {
            LOG(ERROR) << "Unable to write " << path << ": " << std::strerror(errno);
            close(fd);
            unlink(path.c_str());
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write no earlier than at close, so its result decides as
    // well.
    if (close(fd) != 0) {
        LOG(ERROR) << "Unable to write " << path << ": " << std::strerror(errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

// A directory of the one operation, readable by the owner only, removed with
// its content when the operation ends.
class StagingDirectory {
public:
    explicit StagingDirectory(const std::string& base)
    {
        std::string pattern = base + "/korvan-signed-archive-XXXXXX";
        // mkdtemp replaces the six X characters in place, so afterwards pattern holds the real
        // name. On failure path_ stays empty, which is what IsValid tests.
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        } else {
            LOG(ERROR) << "Unable to create a staging directory in " << base << ": " << std::strerror(errno);
        }
    }
    ~StagingDirectory()
    {
        if (!path_.empty()) {
            // The overload with an error code reports failure without throwing, which matters in a
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // A copy would remove the directory while the first object still uses it.
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;

    bool IsValid() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The key is in raw form, while a trusted entry may be raw or DER; its length tells which. An
// entry that cannot be parsed is passed over, and an empty list trusts no key.
bool IsTrusted(const kesto::Binary& key, const std::vector<kesto::Binary>& trustedKeys)
{
    for (const auto& trusted : trustedKeys) {
        const std::optional<kesto::Binary> raw =
            trusted.size() == kesto::kEd25519PublicKeySize ? std::optional(trusted)
                                                           : kesto::GetEd25519PublicKeyFromDer(trusted);
        if (raw && *raw == key) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The signed message together with the places of the members' data inside it. Offsets are kept
// instead of pointers because bytes grows while members are added. For a first member named "a"
// the data starts at 17 + 4 + 1 + 8 = 30: header, name length, name, size.
struct SignedArchive::Content {
    struct Member {
        std::string name;
        std::size_t offset;
        std::size_t size;
    };
    kesto::Binary bytes;
    std::vector<Member> members;
};

SignedArchive::SignedArchive(const std::string& archivePath) :
    SignedArchive(archivePath, g_get_tmp_dir(), kDefaultContentLimit)
{
}

// Nothing is opened or created here, so a wrong path shows up in the first method that uses the
// archive.
SignedArchive::SignedArchive(std::string archivePath, std::string workDirectory, std::uint64_t contentLimit) :
    path_(std::move(archivePath)), workDirectory_(std::move(workDirectory)), contentLimit_(contentLimit)
{
}

// Success is exit status 0 of "zip". With the option "-j" and the file "a.txt" the command is: zip
// -q -y -j -nw archive -- a.txt. Paths also carry member names when the option is "-d".
bool SignedArchive::RunZip(const std::vector<std::string>& options, const std::vector<std::string>& paths) const
{
    // No shell: names reach "zip" as they are, "-nw" keeps it from expanding
    // wildcards and "--" from reading a name as an option. "-y" stores a link
    // that appears after the check below as a link, never what it points to.
    std::vector<std::string> argv = {"zip", "-q", "-y"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-nw");
    argv.push_back(AsArgument(path_));
    argv.push_back("--");
    argv.insert(argv.end(), paths.begin(), paths.end());
    return kesto::SystemCommandHelper::ExecArgs(argv) == 0;
}

bool SignedArchive::CopyFileToArchive(const std::string& file, int compressionLevel) const
{
    // "-j" drops the directories, so "/data/log/a.txt" becomes the member "a.txt".
    std::vector<std::string> options = {"-j"};
    // Any level outside 1 to 9, including 0, adds no option and leaves the choice to the default
    // of "zip".
    if (compressionLevel >= 1 && compressionLevel <= 9) {
        options.push_back("-" + std::to_string(compressionLevel));
    }
    if (IsLinkOrLog(file) || !RunZip(options, {file})) {
        LOG(ERROR) << "Failed to add file " << file << " to zip " << path_;
        return false;
    }
    return true;
}

bool SignedArchive::CopyFilesToArchive(const std::vector<std::string>& files) const
{
    // Having nothing to add is a success. The early return also keeps files.front() in the message
    // below from being called on an empty list.
    if (files.empty()) {
        return true;
    }
    // Every file is looked at before the single run, so one link refuses the whole list and
    // nothing is added.
    if (std::any_of(files.begin(), files.end(), IsLinkOrLog) || !RunZip({"-j"}, files)) {
        LOG(ERROR) << "Failed to add " << files.size() << " files, the first " << files.front() << ", to zip " << path_;
        return false;
    }
    return true;
}

// Without "-j" the members keep their directory part. ExtractVerifiedMembers refuses such names,
// so an archive filled this way cannot be unpacked with it.
bool SignedArchive::CopyFolderToArchive(const std::string& folder) const
{
    if (!RunZip({"-r"}, {folder})) {
        LOG(ERROR) << "Failed to add folder " << folder << " to zip " << path_;
        return false;
    }
    return true;
}

std::optional<ZipArchiveReader> SignedArchive::OpenReader() const
{
    std::string error;
    // Each reader of this class is opened here, so signing and checking work under the same
    // limits.
    auto reader = ZipArchiveReader::Open(path_, {contentLimit_, kMaxMembers}, &error);
    if (!reader) {
        LOG(ERROR) << "Failed to read zip archive " << path_ << ": " << error;
    }
    return reader;
}

// Walks the members in archive order and appends each one to the signed message, leaving out the
// signature members. One unreadable member fails the whole call, as a partial message would have
// no meaning. Signing and checking must both come through this layout, so a change here makes
// existing signatures fail.
std::optional<SignedArchive::Content> SignedArchive::ReadContent(const ZipArchiveReader& reader,
                                                                 bool signatureMembersAtEnd) const
{
    Content content;
    // The - 1 drops the terminating zero of the literal, so 17 bytes go in.
    content.bytes.assign(kSignedMessageHeader, kSignedMessageHeader + sizeof(kSignedMessageHeader) - 1);
    const auto& members = reader.Members();
    std::uint64_t size = content.bytes.size() + reader.TotalSize();
    for (const auto& member : members) {
        // 12 is the 4 bytes of the name length plus the 8 bytes of the size. The signature members
        // are counted as well, so the reservation may be larger than needed.
        size += 12 + member.name.size();
    }
    content.bytes.reserve(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < members.size(); ++index) {
        if (IsSignatureMember(members[index].name)) {
            continue;
        }
        // With five members, indexes 3 and 4 must be signature members, and a content member at
        // index 3 fails because 3 + 2 >= 5. The addition avoids members.size() - 2, which would
        // wrap around for an archive with fewer than two members.
        if (signatureMembersAtEnd && index + 2 >= members.size()) {
            LOG(ERROR) << "Signature members are not the last members of " << path_;
            return std::nullopt;
        }
        std::string error;
        const auto data = reader.ReadMember(index, &error);
        if (!data) {
            LOG(ERROR) << "Failed to extract zip file content of " << path_ << ": " << error;
            return std::nullopt;
        }
        AppendNumber(content.bytes, members[index].name.size(), 4);
        content.bytes.insert(content.bytes.end(), members[index].name.begin(), members[index].name.end());
        AppendNumber(content.bytes, data->size(), 8);
        // Recorded after the name and the size have been appended and before the data, so the
        // offset is that of the first data byte.
        content.members.push_back({members[index].name, content.bytes.size(), data->size()});
        content.bytes.insert(content.bytes.end(), data->begin(), data->end());
    }
    return content;
}

// An empty result means failure. Even an archive without content members gives the 17 header
// bytes.
kesto::Binary SignedArchive::GetZipContent() const
{
    const auto reader = OpenReader();
    if (!reader) {
        LOG(ERROR) << "Failed to extract zip file content of " << path_;
        return {};
    }
    auto content = ReadContent(*reader, false);
    return content ? std::move(content->bytes) : kesto::Binary{};
}

bool SignedArchive::CreateAndAddSignature(const DeviceKeys& keys) const
{
    const std::string failure = "Failed to create ZIP archive and add signature: ";
    if (!keys.IsValid()) {
        LOG(ERROR) << failure << "the device keys are not a valid key pair";
        return false;
    }
    auto reader = OpenReader();
    if (!reader) {
        LOG(ERROR) << failure << "archive " << path_ << " cannot be read";
        return false;
    }
    // Old signature members are removed first, so the new ones end the archive.
    std::vector<std::string> oldMembers;
    // The names are collected first and removed in one run, because that run rewrites the archive
    // this reader was opened on.
    for (const auto& member : reader->Members()) {
        if (IsSignatureMember(member.name)) {
            oldMembers.push_back(member.name);
        }
    }
    if (!oldMembers.empty()) {
        if (!RunZip({"-d"}, oldMembers)) {
            LOG(ERROR) << failure << "old signature members cannot be removed from " << path_;
            return false;
        }
        // The first reader describes the archive as it was before the removal, so the content to
        // sign is read through a new one.
        reader = OpenReader();
        if (!reader) {
            LOG(ERROR) << failure << "archive " << path_ << " cannot be read";
            return false;
        }
    }
    const auto content = ReadContent(*reader, false);
    if (!content) {
        LOG(ERROR) << failure << "content of " << path_ << " cannot be read";
        return false;
    }
    // Check rebuilds these same bytes from the archive. Adding the signature members afterwards
    // does not change them, since ReadContent skips both.
    const auto signature = keys.Sign(content->bytes);
    if (!signature) {
        LOG(ERROR) << failure << "content cannot be signed";
        return false;
    }

    if (!AddSignatureMembers(*signature, keys.GetPublicKeyDer())) {
        LOG(ERROR) << failure << "signature members cannot be added to " << path_;
        return false;
    }
    return true;
}

// The staged files carry the member names themselves, because CopyFilesToArchive keeps just the
// last part of each path. The staging directory lives until the return, so it is still there while
// "zip" reads from it.
bool SignedArchive::AddSignatureMembers(const kesto::Binary& signature, const kesto::Binary& der) const
{
    StagingDirectory staging(workDirectory_);
    if (!staging.IsValid()) {
        return false;
    }
    // One run of "zip" for both: each run copies the whole archive.
    return WriteNewFile(staging / kSignatureMember, signature, 0, signature.size()) &&
           WriteNewFile(staging / kPublicKeyMember, der, 0, der.size()) &&
           CopyFilesToArchive({staging / kSignatureMember, staging / kPublicKeyMember});
}

// Signs a single member before any archive exists. AddPreparedSignature later uses the name, size
// and checksum kept here to recognise the archive the signature belongs to.
std::optional<SignedArchive::PreparedSignature> SignedArchive::PrepareSignature(const std::string& member,
                                                                                std::string_view data,
                                                                                const DeviceKeys& keys,
                                                                                std::uint64_t contentLimit)
{
    if (!keys.IsValid()) {
        LOG(ERROR) << "Failed to sign ZIP content: the device keys are not a valid key pair";
        return std::nullopt;
    }
    // A signature over a member that ReadContent skips could not match what Check rebuilds.
    if (IsSignatureMember(member) || data.size() > contentLimit) {
        LOG(ERROR) << "Failed to sign ZIP content: member " << member << " cannot be signed";
        return std::nullopt;
    }
    // The same message ReadContent builds from an archive holding only this member.
    kesto::Binary message;
    message.reserve(sizeof(kSignedMessageHeader) - 1 + 12 + member.size() + data.size());
    message.assign(kSignedMessageHeader, kSignedMessageHeader + sizeof(kSignedMessageHeader) - 1);
    AppendNumber(message, member.size(), 4);
    message.insert(message.end(), member.begin(), member.end());
    AppendNumber(message, data.size(), 8);
    message.insert(message.end(), data.begin(), data.end());
    PreparedSignature prepared;
    prepared.member = member;
    prepared.size = data.size();
    // The checksum covers the data alone, which is the tail of the message, because it is compared
    // with the one of the zip member.
    prepared.crc = ZipCrc32(message.data() + (message.size() - data.size()), data.size());
    auto signature = keys.Sign(message);
    if (!signature) {
        return std::nullopt;
    }
    prepared.signature = std::move(*signature);
    prepared.publicKeyDer = keys.GetPublicKeyDer();
    return prepared;
}

// Gives what PrepareSignature gives without holding the file in memory. Ed25519 hashes the message
// twice, the second time together with a value derived from the first, so the file is read in two
// passes of pieces of up to 256 KiB.
std::optional<SignedArchive::PreparedSignature> SignedArchive::PrepareSignatureOfFile(const std::string& member,
                                                                                      const std::string& file,
                                                                                      const DeviceKeys& keys,
                                                                                      std::uint64_t contentLimit)
{
    if (!keys.IsValid() || IsSignatureMember(member)) {
        LOG(ERROR) << "Failed to sign ZIP content: member " << member << " cannot be signed with these keys";
        return std::nullopt;
    }
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    // The type and size are taken from the open descriptor, so they belong to the very file that
    // is read below, even if the path is given to another one meanwhile.
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > contentLimit) {
        LOG(ERROR) << "Failed to sign ZIP content: " << file << " cannot be read or is too large";
        if (fd >= 0) {
            close(fd);
        }
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // What goes in front of the data in the signed message, as ReadContent builds it.
    kesto::Binary head(kSignedMessageHeader, kSignedMessageHeader + sizeof(kSignedMessageHeader) - 1);
    // The size is signed ahead of the data, so each pass has to deliver exactly this many bytes.
    AppendNumber(head, member.size(), 4);
    head.insert(head.end(), member.begin(), member.end());
    AppendNumber(head, size, 8);

    PreparedSignature prepared;
    prepared.member = member;
    prepared.size = size;
    kesto::Ed25519TwoPassSigner signer(keys.GetPrivateKey());
    std::vector<std::uint8_t> piece(256 * 1024);
    // One pass over the file; false when it does not give exactly size bytes.
    const auto readAll = [&](const auto& consume) {
        // pread takes the position as an argument, so each pass starts at 0 without a seek. With
        // size 300000, reads of 262144 and 37856 bytes reach the size and the next read returns 0,
        // which is success. A file that shrank ends with at below size; one that grew goes past it
        // and stops before the surplus is consumed.
        std::uint64_t at = 0;
        for (;;) {
            const ssize_t n = pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                return at == size;
            }
            at += static_cast<std::uint64_t>(n);
            if (at > size) {
                return false;
            }
            consume(piece.data(), static_cast<std::size_t>(n));
        }
    };
    // The head goes in before the data in both passes, as the two have to hash the same message.
    signer.UpdateFirst(head.data(), head.size());
    std::uint32_t crc = 0;
    bool read = readAll([&](const std::uint8_t* data, std::size_t n) {
        signer.UpdateFirst(data, n);
        crc = ZipCrc32(crc, data, n);
    });
    // A failed first pass skips the start of the second, and read stays false to the end.
    read = read && signer.StartSecond();
    signer.UpdateSecond(head.data(), head.size());
    read = read && readAll([&](const std::uint8_t* data, std::size_t n) { signer.UpdateSecond(data, n); });
    close(fd);
    auto signature = signer.Finish();
    // Finish may be reached after a failed pass, so its result counts only together with read.
    if (!read || !signature) {
        LOG(ERROR) << "Failed to sign ZIP content: " << file << " could not be read whole";
        return std::nullopt;
    }
    prepared.crc = crc;
    prepared.signature = std::move(*signature);
    prepared.publicKeyDer = keys.GetPublicKeyDer();
    return prepared;
}

bool SignedArchive::AddPreparedSignature(const PreparedSignature& prepared) const
{
    const std::string failure = "Failed to add signature to ZIP archive " + path_ + ": ";
    const auto reader = OpenReader();
    if (!reader) {
        LOG(ERROR) << failure << "it cannot be read";
        return false;
    }
    // The signature was made over bytes in hand; it is only added when the
    // archive demonstrably holds those bytes and nothing besides them.
    const auto& members = reader->Members();
    // The count is tested first, so members[0] exists when it is used. An archive that already
    // holds signature members has more than one member and is refused here too.
    if (members.size() != 1 || members[0].name != prepared.member || members[0].size != prepared.size ||
        members[0].crc != prepared.crc) {
        LOG(ERROR) << failure << "it does not hold exactly the signed member " << prepared.member;
        return false;
    }
    if (!AddSignatureMembers(prepared.signature, prepared.publicKeyDer)) {
        LOG(ERROR) << failure << "signature members cannot be added";
        return false;
    }
    return true;
}

// The key comes out of the archive, so a match proves just that content, signature and key belong
// together; the trusted list then decides whether the key counts. That order gives kUnknownKey its
// meaning: the signature fits, but the key is not on the list.
kesto::SignatureCheck SignedArchive::Check(const ZipArchiveReader& reader,
                                           const std::vector<kesto::Binary>& trustedKeys, Content* verified) const
{
    const auto& members = reader.Members();
    // Gives the index of the first member with that exact name.
    auto find = [&members](const char* name) -> std::optional<std::size_t> {
        for (std::size_t index = 0; index < members.size(); ++index) {
            if (members[index].name == name) {
                return index;
            }
        }
        return std::nullopt;
    };
    const auto signatureIndex = find(kSignatureMember);
    if (!signatureIndex) {
        LOG(ERROR) << "Failed to extract zip file signature " << kSignatureMember << " of " << path_;
        return kesto::SignatureCheck::kInvalid;
    }
    const auto keyIndex = find(kPublicKeyMember);
    if (!keyIndex) {
        LOG(ERROR) << "Failed to extract zip file public key " << kPublicKeyMember << " of " << path_;
        return kesto::SignatureCheck::kInvalid;
    }

    std::string error;
    const auto signature = reader.ReadMember(*signatureIndex, &error);
    if (!signature) {
        LOG(ERROR) << "Failed to extract zip file signature " << kSignatureMember << " of " << path_ << ": "
                   << error;
        return kesto::SignatureCheck::kInvalid;
    }
    const auto der = reader.ReadMember(*keyIndex, &error);
    if (!der || der->empty()) {
        LOG(ERROR) << "Public Key file could not be read";
        return kesto::SignatureCheck::kInvalid;
    }
    const auto key = kesto::GetEd25519PublicKeyFromDer(*der);
    if (!key) {
        LOG(ERROR) << "Public Key could not be parsed";
        return kesto::SignatureCheck::kInvalid;
    }
    // Both lengths are tested before the verification, because crypto_sign_verify_detached takes
    // no length for the key or the signature and reads a fixed number of bytes from each.
    if (key->size() != crypto_sign_PUBLICKEYBYTES) {
        LOG(ERROR) << "Wrong key length: " << key->size();
        return kesto::SignatureCheck::kInvalid;
    }
    if (signature->size() != crypto_sign_BYTES) {
        LOG(ERROR) << "Wrong signature size in token: " << signature->size();
        return kesto::SignatureCheck::kInvalid;
    }

    // Anything added after signing would sit behind the signature members.
    auto content = ReadContent(reader, true);
    if (!content) {
        return kesto::SignatureCheck::kInvalid;
    }
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure. The verification returns 0 for a match.
    if (sodium_init() < 0 || crypto_sign_verify_detached(signature->data(), content->bytes.data(),
                                                         content->bytes.size(), key->data()) != 0) {
        LOG(ERROR) << "Signature could not be verified with public key.";
        return kesto::SignatureCheck::kInvalid;
    }
    if (!IsTrusted(*key, trustedKeys)) {
        LOG(ERROR) << "Signature of " << path_ << " was made with a key that is not trusted";
        return kesto::SignatureCheck::kUnknownKey;
    }
    LOG(INFO) << "Signature is valid.";
    // The content is handed out on this path alone; with any other result the caller's object is
    // left as it was.
    if (verified != nullptr) {
        *verified = std::move(*content);
    }
    return kesto::SignatureCheck::kValid;
}

// An archive that cannot be opened gives kInvalid, the same answer as a wrong signature; the log
// tells them apart.
kesto::SignatureCheck SignedArchive::CheckSignature(const std::vector<kesto::Binary>& trustedKeys) const
{
    const auto reader = OpenReader();
    return reader ? Check(*reader, trustedKeys, nullptr) : kesto::SignatureCheck::kInvalid;
}

// An unknown key gives false like a broken signature. Callers that need the difference use
// CheckSignature.
bool SignedArchive::IsSignatureValid(const std::vector<kesto::Binary>& trustedKeys) const
{
    return CheckSignature(trustedKeys) == kesto::SignatureCheck::kValid;
}

// The names are listed without checking the signature. No value means the archive could not be
// read, while an empty list means it holds no content members.
std::optional<std::vector<std::string>> SignedArchive::GetContentMemberNames() const
{
    const auto reader = OpenReader();
    if (!reader) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& member : reader->Members()) {
        if (!IsSignatureMember(member.name)) {
            names.push_back(member.name);
        }
    }
    return names;
}

bool SignedArchive::ExtractVerifiedMembers(const std::vector<std::string>& members, const std::string& directory,
                                           const std::vector<kesto::Binary>& trustedKeys) const
{
    const std::set<std::string> expected(members.begin(), members.end());
    // A set drops repeats, so the list "a", "a" gives 1 against 2 and is refused. The names must
    // be plain because each is joined to the directory below.
    if (expected.size() != members.size() || !std::all_of(members.begin(), members.end(), IsPlainFileName)) {
        LOG(ERROR) << "Invalid list of members to extract from " << path_;
        return false;
    }
    // One open archive for the check and the extraction, and the verified bytes
    // are the ones written: nothing can change in between.
    const auto reader = OpenReader();
    if (!reader) {
        return false;
    }
    Content content;
    if (Check(*reader, trustedKeys, &content) != kesto::SignatureCheck::kValid) {
        return false;
    }
    std::set<std::string> found;
    for (const auto& member : content.members) {
        found.insert(member.name);
    }
    // The set alone would miss a repeated member: "a", "a", "b" gives the expected set of "a" and
    // "b", but 3 members against 2.
    if (found != expected || content.members.size() != members.size()) {
        LOG(ERROR) << "Archive " << path_ << " does not hold exactly the expected members";
        return false;
    }
    // Holds just the files this call created, so undoing them leaves alone a file that was there
    // before. The target that failed is not in it; WriteNewFile removes its own partial file.
    std::vector<std::string> written;
    for (const auto& member : content.members) {
        const std::string target = directory + "/" + member.name;
        if (!WriteNewFile(target, content.bytes, member.offset, member.size)) {
            for (const auto& file : written) {
                unlink(file.c_str());
            }
            return false;
        }
        written.push_back(target);
    }
    return true;
}

namespace {
// RemoveUnfinished finds leftovers by this prefix, so directories made under an earlier prefix are
// no longer recognised after a change.
constexpr char kPartialPrefix[] = ".korvan-partial-";
}

ArchiveBuild::ArchiveBuild(std::string destination) : destination_(std::move(destination))
{
    const std::filesystem::path target(destination_);
    // The directory is made beside the destination because rename() works only within one file
    // system. A bare "out.zip" has no parent path and uses ".".
    const std::string parent = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    std::string pattern = parent + "/" + kPartialPrefix + "XXXXXX";
    // A destination ending in a slash has no file name to give the archive and is refused. On
    // either failure directory_ stays empty, which Commit and the destructor test.
    if (target.filename().empty() || mkdtemp(pattern.data()) == nullptr) {
        LOG(ERROR) << "Unable to make a place for the archive " << destination_ << ": " << std::strerror(errno);
        return;
    }
    directory_ = pattern;
    // For "/data/out.zip" this is like "/data/.korvan-partial-Ab12Cd/out.zip"; the archive is
    // written there until Commit.
    path_ = directory_ + "/" + target.filename().string();
}

// Without a successful Commit the unfinished archive goes with the directory. After one the
// archive has been moved out, and just the directory and what else is in it are removed.
ArchiveBuild::~ArchiveBuild()
{
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

// The order is sync the file, rename it, sync the parent directory. After a success path_ no
// longer exists, so a second call returns false.
bool ArchiveBuild::Commit(bool replace)
{
    if (directory_.empty()) {
        return false;
    }
    // The content reaches the medium before the name does.
    const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    // fsync acts on the file and not on what this descriptor wrote, so it covers data another
    // process such as "zip" put there.
    const bool synced = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!synced) {
        LOG(ERROR) << "Unable to write the archive " << destination_ << ": " << std::strerror(errno);
        return false;
    }
    // A plain rename replaces an existing file in one step, so a reader sees the old archive or
    // the new one. RENAME_NOREPLACE makes the call fail with EEXIST if the name is taken.
    int renamed = replace ? rename(path_.c_str(), destination_.c_str())
                          : renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system that cannot refuse in the rename itself (some FUSE
        // ones): looked at first, then renamed; only this process writes here.
        struct stat existing {};
        // lstat also finds a link whose target is gone. Setting errno lets the message below name
        // the reason, and renamed still holds the failure.
        if (lstat(destination_.c_str(), &existing) == 0) {
            errno = EEXIST;
        } else {
            renamed = rename(path_.c_str(), destination_.c_str());
        }
    }
    if (renamed != 0) {
        LOG(ERROR) << "Unable to put the archive in place as " << destination_ << ": " << std::strerror(errno);
        return false;
    }
    const std::string parent = std::filesystem::path(directory_).parent_path().string();
    const int directoryFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        // Makes the new name itself last through a power loss. The result does not change the
        // answer, since the archive is already in place.
        fsync(directoryFd);
        close(directoryFd);
    }
    return true;
}

namespace {

// Whether a directory under a build's name holds only what a build leaves: the
// archive and "zip"'s scratch files ("zi" and six characters), all plain
// files. Someone's own directory that happens to carry such a name is left alone.
bool HoldsOnlyABuild(const std::filesystem::path& directory)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; it != end; it.increment(error)) {
        if (error) {
            return false;
        }
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // "ziAb12Cd" passes as scratch and "out.zip" as an archive, while a bare ".zip" does not.
        // One other file, such as "notes.txt", keeps the whole directory from being removed.
        const bool scratch = name.size() == 8 && name.rfind("zi", 0) == 0;
        const bool archive = name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
        // symlink_status does not follow links, so a link to a plain file is not taken for one.
        if (it->symlink_status(typeError).type() != std::filesystem::file_type::regular || !(scratch || archive)) {
            return false;
        }
    }
    // When the directory cannot be opened or read further, the iterator becomes the end with the
    // error set, and the answer is no. An empty directory gives yes.
    return !error;
}

}  // namespace

// Nothing here tells a leftover from a build still in progress, so call it before any build starts
// in the directory.
void ArchiveBuild::RemoveUnfinished(const std::string& directory)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignoredType;
        // The prefix has 16 characters and mkdtemp adds 6, so a name has to be 22 long. The cheap
        // name tests come first, and a directory is opened only when they pass.
        if (name.rfind(kPartialPrefix, 0) != 0 || name.size() != sizeof(kPartialPrefix) - 1 + 6 ||
            it->symlink_status(ignoredType).type() != std::filesystem::file_type::directory ||
            !HoldsOnlyABuild(it->path())) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
        LOG(WARNING) << "Removed an archive an earlier run left unfinished: " << it->path().string();
    }
}

}  // namespace korvan::settings
