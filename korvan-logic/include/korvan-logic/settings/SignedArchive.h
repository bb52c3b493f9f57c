#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/SignedXMLVerifier.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/ZipArchiveReader.h"

namespace korvan::settings {

// A ZIP archive whose content members are covered by one detached Ed25519
// signature that travels inside it, with the signer's public key.
//
// Layout: the content members first, in the order they were added, then
// "zip-signature.sig" (the 64 raw signature bytes) and "zip-public-key.der" (the
// signer's key as DER SubjectPublicKeyInfo). The signed bytes bind every other
// member's name, size, data and position: a fixed header line, then per member
// in archive order the name's length (4 bytes), the name, the data's length (8
// bytes, both big endian) and the data. Renaming a member, moving bytes from one
// member into the next or adding an empty member all change them.
//
// Members are added with the "zip" tool, run without a shell. Reading and
// checking happen in-process with size limits (ZipArchiveReader), so nothing an
// archive holds is unpacked to disk unchecked. A signature is only trusted when
// the key it was made with is one of the keys the caller trusts (this
// instrument's own, known instruments); a key that merely matches the signature
// proves nothing, since anyone can sign with a key of their own.
//
// Each operation is complete in itself and blocks its caller while "zip" runs.
// Staging files live in a private directory made for the one operation.
class SignedArchive {
public:
    static constexpr const char* kSignatureMember = "zip-signature.sig";
    static constexpr const char* kPublicKeyMember = "zip-public-key.der";
    // The error a caller reports for an archive that fails the check.
    static constexpr kesto::ErrorCode kErrorInvalidSignature = static_cast<kesto::ErrorCode>(-35958);
    static constexpr std::uint64_t kDefaultContentLimit = 64ull * 1024 * 1024;
    // The most members an archive may hold, signature members included.
    static constexpr std::size_t kMaxMembers = 4096;

    // The archive need not exist yet: the first addition creates it. Staging
    // directories are made in the system's temporary directory.
    explicit SignedArchive(const std::string& archivePath);
    // workDirectory: where the private staging directories are made (the
    // application's own temporary folder); contentLimit: the most unpacked bytes
    // an archive may hold in all its members together.
    SignedArchive(std::string archivePath, std::string workDirectory, std::uint64_t contentLimit);

    const std::string& GetPath() const { return path_; }

    // Adds one file under its bare name; a relative name is taken from the
    // working directory. compressionLevel: zip's 1 (fastest) to 9 (smallest),
    // 0 for zip's default; every level gives a standard deflated member.
    bool CopyFileToArchive(const std::string& file, int compressionLevel = 0) const;
    // Adds files under their bare names in the order given, with one run of
    // "zip" (each run rewrites the archive, so many small files go together).
    bool CopyFilesToArchive(const std::vector<std::string>& files) const;
    // Adds a folder and everything below it, keeping the relative paths given.
    bool CopyFolderToArchive(const std::string& folder) const;

    // The signed message; empty, after an error log, when the archive cannot be read
    // or exceeds the content limit.
    kesto::Binary GetZipContent() const;

    // Signs the current content members with keys and appends the two signature
    // members (signature members already present are replaced). False when the
    // keys are not a valid pair, the content cannot be read, or either member
    // could not be added: the archive must then be treated as unsigned.
    bool CreateAndAddSignature(const DeviceKeys& keys) const;

    // The signature of an archive whose only content member is member holding
    // data, made from the bytes in hand before or while the archive is packed,
    // so a large member is neither unpacked again nor read twice from disk.
    struct PreparedSignature {
        std::string member;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        kesto::Binary signature;
        kesto::Binary publicKeyDer;
    };
    // None when the keys are not a valid pair or the message exceeds contentLimit.
    static std::optional<PreparedSignature> PrepareSignature(const std::string& member, std::string_view data,
                                                             const DeviceKeys& keys, std::uint64_t contentLimit);
    // The same for data held in a file (a regular file, not a link), read
    // twice in pieces instead of held: the signature bytes are those the data
    // in hand would give. None also when the file cannot be read or changes
    // size meanwhile.
    static std::optional<PreparedSignature> PrepareSignatureOfFile(const std::string& member, const std::string& file,
                                                                   const DeviceKeys& keys, std::uint64_t contentLimit);
    // Appends the two signature members when the archive holds exactly the
    // prepared member, with the prepared size and CRC-32, and nothing else
    // (checked from its directory); false otherwise, leaving it unsigned.
    bool AddPreparedSignature(const PreparedSignature& prepared) const;

    // Checks the archive against the key it carries and that key against
    // trustedKeys (raw 32-byte keys or DER). kUnknownKey: the signature matches
    // but its key is not trusted.
    kesto::SignatureCheck CheckSignature(const std::vector<kesto::Binary>& trustedKeys) const;
    // True only for kesto::SignatureCheck::kValid.
    bool IsSignatureValid(const std::vector<kesto::Binary>& trustedKeys) const;

    // Names of the content members in archive order; none when unreadable.
    std::optional<std::vector<std::string>> GetContentMemberNames() const;

    // Checks the archive as IsSignatureValid does, requires its content members to
    // be exactly members (any order), and writes each of them as a new owner-only
    // file into the existing directory. Writes exactly the bytes that were
    // verified. Nothing is left behind on failure; a file that already exists in
    // directory makes it fail.
    bool ExtractVerifiedMembers(const std::vector<std::string>& members, const std::string& directory,
                                const std::vector<kesto::Binary>& trustedKeys) const;

private:
    struct Content;

    std::optional<ZipArchiveReader> OpenReader() const;
    std::optional<Content> ReadContent(const ZipArchiveReader& reader, bool signatureMembersAtEnd) const;
    kesto::SignatureCheck Check(const ZipArchiveReader& reader, const std::vector<kesto::Binary>& trustedKeys,
                                Content* verified) const;
    bool RunZip(const std::vector<std::string>& options, const std::vector<std::string>& paths) const;
    bool AddSignatureMembers(const kesto::Binary& signature, const kesto::Binary& der) const;

    std::string path_;
    std::string workDirectory_;
    std::uint64_t contentLimit_;
};

// An archive built under a private name beside its destination and moved
// there by one rename once it is complete (and signed): a crash, a kill or a
// failure never leaves a partial or unsigned archive under the destination's
// name. The private name is a directory of its own (".korvan-partial-XXXXXX"
// in the destination's directory) holding the archive and "zip"'s scratch
// files; it goes when the build ends, whether committed or not.
class ArchiveBuild {
public:
    explicit ArchiveBuild(std::string destination);
    ~ArchiveBuild();
    ArchiveBuild(const ArchiveBuild&) = delete;
    ArchiveBuild& operator=(const ArchiveBuild&) = delete;

    // False when the private directory could not be made.
    bool IsValid() const { return !directory_.empty(); }
    // Where the archive is built: the destination's name inside the private directory.
    const std::string& Path() const { return path_; }
    // Puts the archive on the medium and renames it to the destination;
    // replace false refuses an existing destination.
    bool Commit(bool replace = true);

    // Removes the private directories of builds that never ended (a crash)
    // from directory: only those that hold nothing but an archive and "zip"'s
    // scratch files. The destination's other files are left alone. For
    // places outside the application's working directory, such as a memory
    // stick, before a new archive is built there.
    static void RemoveUnfinished(const std::string& directory);

private:
    std::string destination_;
    std::string directory_;
    std::string path_;
};

}  // namespace korvan::settings
