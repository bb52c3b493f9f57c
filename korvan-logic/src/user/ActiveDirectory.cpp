/*
 * Looks up people in an LDAP directory, checks their passwords and presents them as users that
 * cannot be changed from here. ActiveDirectoryAccess searches over one connection bound as a
 * technical user, made at the first lookup and made anew after a change of settings, secret or
 * timeout. A password is checked by binding as the person over a separate connection.
 * ActiveDirectoryUserStore sits in front of it and answers lookups from its kept users, then from
 * one prepared answer, and only then from the directory.
 */
#include "korvan-logic/user/ActiveDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/ad/ActiveDirectoryAdapter.h"
#include "korvan-logic/IFileLocator.h"

namespace korvan::user {
namespace {

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for letters beyond ASCII.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Written beside the final file and renamed over it, readable by the owner only.
bool WritePrivateFile(const std::string& path, const kesto::Binary& bytes)
{
    // The path is empty when the access object was made without a file locator.
    if (path.empty()) {
        return false;
    }
    // In the same directory, so the rename stays within one file system and replaces the old file
    // in a single step.
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The mode given to open applies only when the file is created. A temporary file left from an
    // earlier run would keep its old mode without this call.
    bool written = fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (written && done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop goes on from done. A result of zero
        // or less ends it as a failure; empty content skips it and gives an empty file.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        written = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0U;
    }
    // Flushed before the rename, so that the final name does not come to stand for content that
    // has not reached the disk.
    written = fsync(fd) == 0 && written;
    close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // On failure only the temporary file is removed; a file already at the final path stays as
        // it was.
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

// The values first given to settings_ are placeholders that SetSettings replaces in the body.
// caFile_ has to be set by then, because SetSettings writes the certificate to it.
ActiveDirectoryAccess::ActiveDirectoryAccess(std::shared_ptr<kesto::ActiveDirectoryAdapter> adapter,
                                             std::shared_ptr<IFileLocator> locator,
                                             const kesto::PublicActiveDirectory& settings,
                                             const kesto::SecretActiveDirectory& secret) :
    attributes_{kDistinguishedName, kAccountName, kGivenName, kSurname},
    caFile_(locator ? locator->GetTemporaryFilePath("ca-certificate") : std::string()),
    adapter_(adapter ? std::move(adapter) : std::make_shared<kesto::ActiveDirectoryAdapter>()),
    settings_(false, "", 0, "", false, "", "", "", "", "", ""),
    timeout_(kesto::ActiveDirectoryAdapter::kDefaultTimeout)
{
    SetSettings(settings);
    SetSecretSettings(secret);
}

ActiveDirectoryAccess::~ActiveDirectoryAccess() = default;

void ActiveDirectoryAccess::SetTimeout(std::chrono::seconds timeout)
{
    timeout_ = timeout;
    adapter_->SetTimeout(timeout);
    // Makes the next lookup connect again, so that the connection is made under the new timeout.
    connected_ = false;
}

// Gives a copy with the same settings, password and certificate path but its own adapter, so the
// two do not share a connection. The connected flag is copied along with the rest and must be
// cleared, since the new adapter has not connected yet.
std::shared_ptr<ActiveDirectoryAccess> ActiveDirectoryAccess::Detached() const
{
    auto copy = std::make_shared<ActiveDirectoryAccess>(*this);
    copy->adapter_ = std::make_shared<kesto::ActiveDirectoryAdapter>();
    copy->adapter_->SetTimeout(timeout_);
    copy->connected_ = false;
    return copy;
}

void ActiveDirectoryAccess::SetSettings(const kesto::PublicActiveDirectory& settings)
{
    settings_ = settings;
    // Content that does not decode is written as an empty file, which replaces the certificate of
    // the earlier settings.
    const auto ca = kesto::DecodeBase64Checked(settings.TlsCaCertificateContent).value_or(kesto::Binary{});
    if (!WritePrivateFile(caFile_, ca)) {
        LOG(ERROR) << "Unable to write the directory's CA certificate to " << caFile_;
    }
    connected_ = false;
    LOG(DEBUG) << "Public active directory settings changed";
}

void ActiveDirectoryAccess::SetSecretSettings(const kesto::SecretActiveDirectory& secret)
{
    technicalPassword_ = secret.TechnicalUserPassword;
    connected_ = false;
    LOG(DEBUG) << "Secret active directory settings changed";
}

// Serves both the technical user and the person logging in. True means that the bind succeeded,
// not merely that the server was reached. The configured method decides which name is needed: the
// account name for SASL, the distinguished name for a simple bind. The other may be missing.
bool ActiveDirectoryAccess::Connect(const std::shared_ptr<kesto::ActiveDirectoryAdapter>& adapter,
                                    std::optional<std::string> distinguishedName,
                                    std::optional<std::string> accountName, const std::string& password) const
{
    // Port 0 stands for no port given and leaves the choice to the adapter.
    const std::optional<int> port = settings_.Port == 0 ? std::nullopt : std::optional<int>(settings_.Port);
    const bool connected = settings_.UseSecure ? adapter->ConnectLdaps(settings_.ServerName, caFile_, port)
                                               : adapter->ConnectLdap(settings_.ServerName, port);
    if (!connected) {
        return false;
    }
    // Compared in lower case, so "SASL" and "sasl" select the same method.
    const std::string method = Lower(settings_.Authentication);
    if (method == "sasl") {
        if (!accountName || accountName->empty()) {
            LOG(WARNING) << "The current user does not have an attribute '" << kAccountName << "'";
            return false;
        }
        return adapter->BindSasl(*accountName, password);
    }
    if (method == "simple") {
        // LDAP treats a simple bind without a name as anonymous, so its success would say nothing
        // about the user.
        if (!distinguishedName || distinguishedName->empty()) {
            LOG(WARNING) << "The current user does not have an attribute '" << kDistinguishedName << "'";
            return false;
        }
        // The simple bind carries the password itself: never over a plain connection.
        if (!adapter->IsEncrypted() && !adapter->StartTls(caFile_)) {
            LOG(ERROR) << "Simple bind to '" << settings_.ServerName
                       << "' refused: the connection is not encrypted and StartTLS failed";
            return false;
        }
        return adapter->BindSimple(*distinguishedName, password);
    }
    LOG(ERROR) << "The authentication '" << settings_.Authentication << "' is not supported";
    return false;
}

// Text for the log. The user appears only as the label passed in, and the password is left out.
std::string ActiveDirectoryAccess::ConnectionText(const char* user) const
{
    return "'" + settings_.ServerName + "' (port: " + std::to_string(settings_.Port) + ", user: " + user +
           ", method: " + settings_.Authentication + ", use-secure: " + (settings_.UseSecure ? "1" : "0") + ")";
}

// Connects on first use and keeps the bind for later lookups. A failed connection and an unknown
// user both give nullopt; only the log tells them apart.
std::optional<AttributeMap> ActiveDirectoryAccess::GetUserAttributes(const std::string& uniqueName) const
{
    if (!connected_) {
        connected_ = Connect(adapter_, settings_.TechnicalUserDistinguishedName, settings_.TechnicalUserSamAccountName,
                             technicalPassword_);
        if (connected_) {
            LOG(DEBUG) << "Connect to " << ConnectionText("technical");
        } else {
            LOG(ERROR) << "Failed to connect to " << ConnectionText("technical");
            return std::nullopt;
        }
    }
    // The name is escaped before it goes into the filter, so that characters such as * or a
    // bracket are matched as text and do not change the search.
    const std::string filter = kesto::ReplaceAll(settings_.LdapSearchFilter, "[USERNAME]",
                                                 kesto::ActiveDirectoryAdapter::EscapeFilterValue(uniqueName));
    AttributeMap attributes;
    if (!adapter_->SearchAttributes(settings_.UserBaseDistinguishedName, filter, attributes_, attributes)) {
        LOG(ERROR) << "Current user not found";
        return std::nullopt;
    }
    return attributes;
}

// A missing attribute gives nullopt, not an empty string. Attributes can have several values, of
// which the first is taken, even if it is empty.
std::optional<std::string> ActiveDirectoryAccess::GetFirstValueFromAttributeOrEmtpyString(
    const std::string& attribute, AttributeMap& attributes) const
{
    const auto found = attributes.find(attribute);
    if (found == attributes.end() || found->second.empty()) {
        LOG(WARNING) << "The current user does not have an attribute '" << attribute << "'";
        return std::nullopt;
    }
    return found->second.front();
}

std::shared_ptr<IUser> ActiveDirectoryAccess::GetUserWithUniqueName(const std::string& uniqueName) const
{
    LOG(DEBUG) << "Get AD user";
    auto attributes = GetUserAttributes(uniqueName);
    if (!attributes) {
        return nullptr;
    }
    // The directory matches names its own way (case, blanks): the user is known
    // by the directory's account name, so every spelling counts as one account
    // when failed logins are counted and a user is blocked.
    const auto found = attributes->find(kAccountName);
    // If "JDoe" is typed and the directory returns "jdoe", the user is "jdoe". The typed name is
    // used only when the account name is missing or empty.
    const std::string name =
        found != attributes->end() && !found->second.empty() && !found->second.front().empty()
            ? found->second.front()
            : uniqueName;
    return std::make_shared<ActiveDirectoryUser>(name,
                                                 GetFirstValueFromAttributeOrEmtpyString(kGivenName, *attributes),
                                                 GetFirstValueFromAttributeOrEmtpyString(kSurname, *attributes));
}

// False also when the directory could not be reached, not only when the user is unknown.
bool ActiveDirectoryAccess::DoesUserWithUniqueNameExist(const std::string& uniqueName) const
{
    LOG(DEBUG) << "Check if AD user exists";
    return GetUserWithUniqueName(uniqueName) != nullptr;
}

bool ActiveDirectoryAccess::IsPasswordCorrect(const std::string& uniqueName, const std::string& password) const
{
    LOG(DEBUG) << "Check if password for AD user is correct";
    // LDAP servers may accept a simple bind with a name and an empty password without checking
    // anything, so an empty password must fail before any bind.
    if (password.empty()) {
        return false;
    }
    // The search by the technical user comes first, because the bind needs the names the directory
    // holds for the typed one.
    auto attributes = GetUserAttributes(uniqueName);
    if (!attributes) {
        return false;
    }
    const auto account = GetFirstValueFromAttributeOrEmtpyString(kAccountName, *attributes);
    const auto distinguished = GetFirstValueFromAttributeOrEmtpyString(kDistinguishedName, *attributes);
    // A bind changes the identity of its connection. On adapter_ it would replace the technical
    // user, and later searches would run as this person.
    auto own = std::make_shared<kesto::ActiveDirectoryAdapter>();
    own->SetTimeout(timeout_);
    const bool bound = Connect(own, distinguished, account, password);
    LOG(DEBUG) << (bound ? "Succeeded" : "Failed") << " to authenticate current user to  " << ConnectionText("current");
    return bound;
}

ActiveDirectoryUser::ActiveDirectoryUser(const std::string& uniqueName, std::optional<std::string> firstName,
                                         std::optional<std::string> lastName) :
    uniqueName_(uniqueName), firstName_(std::move(firstName)), lastName_(std::move(lastName))
{
}

// Needs both parts: a user with only a first or only a last name has no full name.
std::optional<kesto::UserName> ActiveDirectoryUser::GetFullName()
{
    const auto first = GetFirstName();
    const auto last = GetLastName();
    if (!first || !last) {
        return std::nullopt;
    }
    return kesto::UserName{*first, *last};
}

ActiveDirectoryUserStore::ActiveDirectoryUserStore(std::shared_ptr<ActiveDirectoryAccess> access) :
    access_(std::move(access))
{
}

bool ActiveDirectoryUserStore::DoesUserExist(const std::string& uniqueName)
{
    if (FindKeptUser(uniqueName)) {
        return true;
    }
    // A stored null user counts as an answer too: the user is known not to exist, and the
    // directory is not asked.
    if (const auto* answer = AnswerFor(uniqueName)) {
        return *answer != nullptr;
    }
    return access_->DoesUserWithUniqueNameExist(uniqueName);
}

std::shared_ptr<IUser> ActiveDirectoryUserStore::GetUser(const std::string& uniqueName)
{
    if (auto kept = FindKeptUser(uniqueName)) {
        return kept;
    }
    if (const auto* answer = AnswerFor(uniqueName)) {
        return *answer;
    }
    return access_->GetUserWithUniqueName(uniqueName);
}

void ActiveDirectoryUserStore::SetAnswer(const std::string& uniqueName, std::shared_ptr<IUser> user)
{
    // Holds a single answer, so a new one replaces the one before, whatever its name.
    answer_.emplace(uniqueName, std::move(user));
}

// Null means that there is no answer for this name, while a pointer to a null user means that the
// answer is "no such user". The pointer refers to answer_ itself and must not be used after the
// next SetAnswer.
const std::shared_ptr<IUser>* ActiveDirectoryUserStore::AnswerFor(const std::string& uniqueName) const
{
    return answer_ && answer_->first == uniqueName ? &answer_->second : nullptr;
}

// Goes to the directory every time; neither kept users nor the prepared answer play a part.
bool ActiveDirectoryUserStore::IsPasswordCorrect(const std::string& uniqueName, const std::string& password)
{
    return access_->IsPasswordCorrect(uniqueName, password);
}

kesto::ErrorCode ActiveDirectoryUserStore::SetPassword(const std::string&, const std::string&)
{
    LOG(ERROR) << "Setting password for AD user is not allowed";
    return ActiveDirectoryUser::kRefused;
}

bool ActiveDirectoryUserStore::IsUserOfType(const std::string& uniqueName, const kesto::UserType& type)
{
    // Directory users count as operators and nothing else. The type is compared first, so a
    // question about another type costs no directory lookup.
    return type == kesto::UserType::kOperator && DoesUserExist(uniqueName);
}

bool ActiveDirectoryUserStore::IsUserOfType(const std::string& uniqueName, const std::set<kesto::UserType>& types)
{
    return types.count(kesto::UserType::kOperator) != 0 && DoesUserExist(uniqueName);
}

// This and the other refused changes send nothing to the directory; they log an error and return
// kRefused or false.
kesto::ErrorCode ActiveDirectoryUserStore::BlockUser(const std::string&)
{
    LOG(ERROR) << "Blocking AD user is not allowed";
    return ActiveDirectoryUser::kRefused;
}

kesto::ErrorCode ActiveDirectoryUserStore::UnblockUser(const std::string&)
{
    LOG(ERROR) << "Unblocking AD user is not allowed";
    return ActiveDirectoryUser::kRefused;
}

bool ActiveDirectoryUserStore::IncrementFailedLoginAttempt(const std::string&)
{
    LOG(ERROR) << "Incrementing failed login attempts of AD user is not allowed";
    return false;
}

bool ActiveDirectoryUserStore::ResetLoginAttempts(const std::string&)
{
    LOG(ERROR) << "Resetting login attempts of AD user is not allowed";
    return false;
}

void ActiveDirectoryUserStore::KeepUser(const std::shared_ptr<IUser>& user)
{
    // Keeps one entry per unique name: a second object with the same name is dropped and the first
    // stays. A null user is ignored.
    if (user && !FindKeptUser(user->GetUniqueName())) {
        kept_.push_back(user);
    }
}

void ActiveDirectoryUserStore::ForgetUser(const std::string& uniqueName)
{
    // remove_if only moves the remaining users forward; erase then shortens the list. An unknown
    // name changes nothing.
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [&](const auto& user) { return user->GetUniqueName() == uniqueName; }),
                kept_.end());
}

std::shared_ptr<IUser> ActiveDirectoryUserStore::FindKeptUser(const std::string& uniqueName) const
{
    for (const auto& user : kept_) {
        // Compares exactly, with the directory's spelling. A user kept as "jdoe" is not found
        // under "JDoe", and that lookup goes on to the prepared answer or the directory.
        if (user->GetUniqueName() == uniqueName) {
            return user;
        }
    }
    return nullptr;
}

}  // namespace korvan::user
