/*
 * Fills the table of libldap function pointers by symbol name, so the adapter can call the library
 * without being linked against it.
 */
#include "ad/LdapLibrary.h"

#include "LoadedLibrary.h"

namespace kesto::ad {

// Each entry pairs an exported name with the member that receives its address, and the member's
// type comes from the declaration in ldap.h, so calls keep the right signature. A new member needs
// its own entry here, or nothing resolves it. The last entry is data, not a function: the address
// itself is the option value, which the adapter passes where LDAP_OPT_ON would otherwise need the
// symbol at link time.
const LdapLibrary* LdapLibrary::Get()
{
    using loaded::Symbol;
    // The functions of liblber come through libldap, which depends on it.
    return loaded::LoadOnce(KESTO_LDAP_LIBRARY,
                            Symbol{"ldap_initialize", &LdapLibrary::initialize},
                            Symbol{"ldap_set_option", &LdapLibrary::setOption},
                            Symbol{"ldap_unbind_ext_s", &LdapLibrary::unbind},
                            Symbol{"ldap_err2string", &LdapLibrary::errorText},
                            Symbol{"ldap_start_tls_s", &LdapLibrary::startTls},
                            Symbol{"ldap_sasl_bind_s", &LdapLibrary::saslBind},
                            Symbol{"ldap_sasl_interactive_bind_s", &LdapLibrary::saslInteractiveBind},
                            Symbol{"ldap_search_ext_s", &LdapLibrary::search},
                            Symbol{"ldap_count_entries", &LdapLibrary::countEntries},
                            Symbol{"ldap_first_entry", &LdapLibrary::firstEntry},
                            Symbol{"ldap_next_entry", &LdapLibrary::nextEntry},
                            Symbol{"ldap_first_attribute", &LdapLibrary::firstAttribute},
                            Symbol{"ldap_next_attribute", &LdapLibrary::nextAttribute},
                            Symbol{"ldap_get_values_len", &LdapLibrary::getValues},
                            Symbol{"ldap_value_free_len", &LdapLibrary::freeValues},
                            Symbol{"ldap_memfree", &LdapLibrary::memFree},
                            Symbol{"ldap_msgfree", &LdapLibrary::messageFree},
                            Symbol{"ber_free", &LdapLibrary::berFree},
                            Symbol{"ber_pvt_opt_on", &LdapLibrary::optionOn});
}

}  // namespace kesto::ad
