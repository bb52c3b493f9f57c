#include "ad/LdapLibrary.h"

#include "LoadedLibrary.h"

namespace kesto::ad {
namespace {

const LdapLibrary* Load()
{
    void* handle = loaded::Open(KESTO_LDAP_LIBRARY);
    if (handle == nullptr) {
        return nullptr;
    }
    static LdapLibrary library{};
    using loaded::Resolve;
    // The functions of liblber come through libldap, which depends on it.
    const bool complete = Resolve(handle, "ldap_initialize", library.initialize) &&
                          Resolve(handle, "ldap_set_option", library.setOption) &&
                          Resolve(handle, "ldap_unbind_ext_s", library.unbind) &&
                          Resolve(handle, "ldap_err2string", library.errorText) &&
                          Resolve(handle, "ldap_start_tls_s", library.startTls) &&
                          Resolve(handle, "ldap_sasl_bind_s", library.saslBind) &&
                          Resolve(handle, "ldap_sasl_interactive_bind_s", library.saslInteractiveBind) &&
                          Resolve(handle, "ldap_search_ext_s", library.search) &&
                          Resolve(handle, "ldap_count_entries", library.countEntries) &&
                          Resolve(handle, "ldap_first_entry", library.firstEntry) &&
                          Resolve(handle, "ldap_next_entry", library.nextEntry) &&
                          Resolve(handle, "ldap_first_attribute", library.firstAttribute) &&
                          Resolve(handle, "ldap_next_attribute", library.nextAttribute) &&
                          Resolve(handle, "ldap_get_values_len", library.getValues) &&
                          Resolve(handle, "ldap_value_free_len", library.freeValues) &&
                          Resolve(handle, "ldap_memfree", library.memFree) &&
                          Resolve(handle, "ldap_msgfree", library.messageFree) &&
                          Resolve(handle, "ber_free", library.berFree) &&
                          Resolve(handle, "ber_pvt_opt_on", library.optionOn);
    return complete ? &library : nullptr;
}

}  // namespace

const LdapLibrary* LdapLibrary::Get()
{
    static const LdapLibrary* const library = Load();
    return library;
}

}  // namespace kesto::ad
