/*
 * Talks to a directory server through the libldap functions that LdapLibrary resolves at run time.
 * A connect call creates the handle that the other operations share, StartTls can then encrypt a
 * plain connection, a bind authenticates it, and SearchAttributes reads the attributes of the one
 * entry that matches a filter. Connecting again replaces the handle and clears the encrypted flag,
 * so TLS and bind have to be repeated. Failed library calls are logged and reported as false.
 */
#include "kesto-utils/ad/ActiveDirectoryAdapter.h"

#include <sys/time.h>

#include <cstdio>

#include <ldap.h>
#include <sasl/sasl.h>

#include "ad/LdapLibrary.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

// Travels through libldap as an untyped pointer from BindSasl to BindSaslCallback, which casts it
// back, so both must agree on this type.
struct SaslDefaults {
    std::string user;
    std::string password;
};

std::string Url(const std::string& scheme, const std::string& host, int port)
{
    return scheme + "://" + host + ":" + std::to_string(port);
}

// The loaded library; only called where a connection exists, which the
// library made.
const ad::LdapLibrary& Ldap()
{
    return *ad::LdapLibrary::Get();
}

}  // namespace

ActiveDirectoryAdapter::~ActiveDirectoryAdapter()
{
    if (connection_ != nullptr) {
        Ldap().unbind(connection_, nullptr, nullptr);
    }
}

bool ActiveDirectoryAdapter::LogErrorAndReturnFalse(const std::string& text)
{
    LOG(ERROR) << text;
    return false;
}

// Asks for the library itself rather than through Ldap(), so that a missing library yields "?"
// instead of a null dereference.
bool ActiveDirectoryAdapter::LogErrorAndReturnFalse(const std::string& call, int code)
{
    const auto* library = ad::LdapLibrary::Get();
    LOG(ERROR) << "Failed to call '" << call << "' (" << (library != nullptr ? library->errorText(code) : "?")
               << ")";
    return false;
}

// Makes a value literal inside a search filter by writing the characters with a meaning there as a
// backslash and two hex digits: "a*(b)" becomes "a\2a\28b\29". Other bytes pass through, so UTF-8
// text is kept. Apply it to single values, not to a whole filter, whose own parentheses would be
// escaped too.
std::string ActiveDirectoryAdapter::EscapeFilterValue(const std::string& value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            // Room for the backslash, two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(c));
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool ActiveDirectoryAdapter::Initialize(const std::string& url)
{
    const auto* library = ad::LdapLibrary::Get();
    if (library == nullptr) {
        return LogErrorAndReturnFalse(kNotInitialized);
    }
    LDAP* handle = nullptr;
    // This only parses the URL and allocates a handle; the server is first contacted by a later
    // operation, so success here does not show that it can be reached.
    const int code = library->initialize(&handle, url.c_str());
    if (code != LDAP_SUCCESS || handle == nullptr) {
        return LogErrorAndReturnFalse("ldap_initialize", code);
    }
    // The old handle is released only once the new one exists, so a failed ldap_initialize leaves
    // the previous connection usable.
    if (connection_ != nullptr) {
        Ldap().unbind(connection_, nullptr, nullptr);
    }
    connection_ = handle;
    encrypted_ = false;
    int result = Ldap().setOption(connection_, LDAP_OPT_PROTOCOL_VERSION, &protocolVersion_);
    if (result != LDAP_OPT_SUCCESS) {
        return LogErrorAndReturnFalse("ldap_set_option", result);
    }
    // A server that does not answer must not hold the main loop.
    timeval limit{static_cast<time_t>(timeout_.count()), 0};
    if ((result = Ldap().setOption(connection_, LDAP_OPT_NETWORK_TIMEOUT, &limit)) != LDAP_OPT_SUCCESS ||
        (result = Ldap().setOption(connection_, LDAP_OPT_TIMEOUT, &limit)) != LDAP_OPT_SUCCESS) {
        return LogErrorAndReturnFalse("ldap_set_option", result);
    }
    // Referrals are not followed, so a search stays with the server that was asked.
    Ldap().setOption(connection_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // With an asynchronous connect the TLS handshake waits under the network time-out.
    Ldap().setOption(connection_, LDAP_OPT_CONNECT_ASYNC, Ldap().optionOn);
    return true;
}

bool ActiveDirectoryAdapter::ConnectLdap(const std::string& host, std::optional<int> port)
{
    return Initialize(Url("ldap", host, port.value_or(389)));
}

// Sets the CA file and demands a valid server certificate, on this handle only. Each step runs
// only if the one before succeeded, so the code logged is that of the first failure. The new
// context must come last because it is built from the options set before it.
bool ActiveDirectoryAdapter::SetTlsOptions(const std::string& caCertificateFile)
{
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int newContext = 0;
    int result = Ldap().setOption(connection_, LDAP_OPT_X_TLS_CACERTFILE, caCertificateFile.c_str());
    if (result == LDAP_OPT_SUCCESS) {
        result = Ldap().setOption(connection_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    }
    if (result == LDAP_OPT_SUCCESS) {
        // A context of this handle's own, so a changed CA counts without a restart.
        result = Ldap().setOption(connection_, LDAP_OPT_X_TLS_NEWCTX, &newContext);
    }
    if (result != LDAP_OPT_SUCCESS) {
        return LogErrorAndReturnFalse("ldap_set_option", result);
    }
    return true;
}

// The TLS options are set after Initialize, which creates the handle they belong to, and before
// any operation starts the handshake.
bool ActiveDirectoryAdapter::ConnectLdaps(const std::string& host, const std::string& caCertificateFile,
                                          std::optional<int> port)
{
    if (!Initialize(Url("ldaps", host, port.value_or(636)))) {
        return false;
    }
    if (!SetTlsOptions(caCertificateFile)) {
        return false;
    }
    encrypted_ = true;
    return true;
}

// Upgrades a connection made by ConnectLdap. Unlike the connect calls this one exchanges messages
// with the server. It has to come before the bind if the credentials are to travel encrypted.
bool ActiveDirectoryAdapter::StartTls(const std::string& caCertificateFile)
{
    if (connection_ == nullptr) {
        return LogErrorAndReturnFalse(kNotInitialized);
    }
    if (!SetTlsOptions(caCertificateFile)) {
        return false;
    }
    const int code = Ldap().startTls(connection_, nullptr, nullptr);
    if (code != LDAP_SUCCESS) {
        return LogErrorAndReturnFalse("ldap_start_tls_s", code);
    }
    encrypted_ = true;
    return true;
}

bool ActiveDirectoryAdapter::BindSimple(const std::string& distinguishedName, const std::string& password)
{
    if (connection_ == nullptr) {
        return LogErrorAndReturnFalse(kNotInitialized);
    }
    // The password is passed with its length and not copied; the cast is needed because berval has
    // no const pointer.
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    const int code = Ldap().saslBind(connection_, distinguishedName.c_str(), LDAP_SASL_SIMPLE, &credentials,
                                      nullptr, nullptr, nullptr);
    if (code != LDAP_SUCCESS) {
        return LogErrorAndReturnFalse("ldap_sasl_bind_s(LDAP_SASL_SIMPLE)", code);
    }
    return true;
}

// Answers the SASL library's questions from the SaslDefaults behind the untyped pointer. The list
// ends at SASL_CB_LIST_END. The results point into those strings rather than copying them, so the
// strings must outlive the bind call.
int ActiveDirectoryAdapter::BindSaslCallback(ldap*, unsigned, void* defaults, void* interactions)
{
    if (defaults == nullptr) {
        return LDAP_PARAM_ERROR;
    }
    const auto* values = static_cast<const SaslDefaults*>(defaults);
    for (auto* interact = static_cast<sasl_interact_t*>(interactions);
         interact != nullptr && interact->id != SASL_CB_LIST_END; ++interact) {
        switch (interact->id) {
        // One name serves both as the identity to act as and as the one that authenticates.
        case SASL_CB_USER:
        case SASL_CB_AUTHNAME:
            interact->result = values->user.c_str();
            interact->len = static_cast<unsigned>(values->user.size());
            break;
        case SASL_CB_PASS:
            interact->result = values->password.c_str();
            interact->len = static_cast<unsigned>(values->password.size());
            break;
        case SASL_CB_GETREALM:
            interact->result = "";
            interact->len = 0;
            break;
        default:
            LOG(ERROR) << "interact.id=" << interact->id << " not supported";
            break;
        }
    }
    return LDAP_SUCCESS;
}

bool ActiveDirectoryAdapter::BindSasl(const std::string& userName, const std::string& password)
{
    if (connection_ == nullptr) {
        return LogErrorAndReturnFalse(kNotInitialized);
    }
    // Lives on this stack frame, which is enough because the bind call is synchronous and runs the
    // callback before it returns.
    SaslDefaults defaults{userName, password};
    const int code = Ldap().saslInteractiveBind(
        connection_, nullptr, "DIGEST-MD5", nullptr, nullptr, LDAP_SASL_QUIET,
        [](LDAP* handle, unsigned flags, void* values, void* list) {
            return BindSaslCallback(handle, flags, values, list);
        },
        &defaults);
    if (code != LDAP_SUCCESS) {
        return LogErrorAndReturnFalse("ldap_sasl_interactive_bind_s(DIGEST-MD5)", code);
    }
    return true;
}

// Succeeds only for exactly one entry. No match returns false without a log line, since it is an
// ordinary answer, while several matches are logged as not unique. The caller must free *result
// whatever is returned, because libldap can set it on failure too.
bool ActiveDirectoryAdapter::Search(const std::string& base, const std::string& filter,
                                    const std::vector<std::string>& attributes, ldapmsg** result)
{
    if (connection_ == nullptr) {
        return LogErrorAndReturnFalse(kNotInitialized);
    }
    // The C interface wants a null-terminated array of non-const pointers; these point into the
    // caller's strings. An empty list leaves just the terminator, which requests all user
    // attributes.
    std::vector<char*> names;
    for (const auto& name : attributes) {
        names.push_back(const_cast<char*>(name.c_str()));
    }
    names.push_back(nullptr);
    timeval limit{static_cast<time_t>(timeout_.count()), 0};
    // The size limit of 1 makes the server report LDAP_SIZELIMIT_EXCEEDED for a second match; the
    // count below catches a server that sends more anyway.
    const int code = Ldap().search(connection_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names.data(), 0,
                                       nullptr, nullptr, &limit, 1, reinterpret_cast<LDAPMessage**>(result));
    if (code == LDAP_SIZELIMIT_EXCEEDED) {
        return LogErrorAndReturnFalse(kNotUnique);
    }
    if (code != LDAP_SUCCESS) {
        return LogErrorAndReturnFalse("ldap_search_ext_s", code);
    }
    const int count = Ldap().countEntries(connection_, reinterpret_cast<LDAPMessage*>(*result));
    if (count == 0) {
        return false;
    }
    if (count > 1) {
        return LogErrorAndReturnFalse(kNotUnique);
    }
    return true;
}

// Copies the values out of the message, so the map stays valid after the message is freed. If
// several entries carry the same attribute, the last one wins.
CaseInsensitiveStringMap<std::vector<std::string>> ActiveDirectoryAdapter::GetAttributes(ldap* handle,
                                                                                          ldapmsg* result)
{
    CaseInsensitiveStringMap<std::vector<std::string>> attributes;
    auto* message = reinterpret_cast<LDAPMessage*>(result);
    for (LDAPMessage* entry = Ldap().firstEntry(handle, message); entry != nullptr;
         entry = Ldap().nextEntry(handle, entry)) {
        BerElement* position = nullptr;
        for (char* name = Ldap().firstAttribute(handle, entry, &position); name != nullptr;
             name = Ldap().nextAttribute(handle, entry, position)) {
            if (berval** values = Ldap().getValues(handle, entry, name)) {
                std::vector<std::string> texts;
                for (berval** value = values; *value != nullptr; ++value) {
                    // Built with the explicit length, so binary values containing zero bytes stay
                    // whole.
                    texts.emplace_back((*value)->bv_val, (*value)->bv_len);
                }
                attributes[name] = std::move(texts);
                Ldap().freeValues(values);
            }
            Ldap().memFree(name);
        }
        if (position != nullptr) {
            // The 0 keeps the underlying buffer, which belongs to the message, from being freed
            // here.
            Ldap().berFree(position, 0);
        }
    }
    return attributes;
}

CaseInsensitiveStringMap<std::vector<std::string>> ActiveDirectoryAdapter::GetAttributes(ldapmsg* result)
{
    return GetAttributes(connection_, result);
}

// Wraps Search and owns its result, releasing it on success and failure alike. The output map is
// replaced only when exactly one entry was found; otherwise it keeps its old content.
bool ActiveDirectoryAdapter::SearchAttributes(const std::string& base, const std::string& filter,
                                              const std::vector<std::string>& attributes,
                                              CaseInsensitiveStringMap<std::vector<std::string>>& out)
{
    ldapmsg* result = nullptr;
    const bool found = Search(base, filter, attributes, &result);
    if (found) {
        out = GetAttributes(result);
    }
    if (result != nullptr) {
        Ldap().messageFree(reinterpret_cast<LDAPMessage*>(result));
    }
    return found;
}

}  // namespace kesto
