#pragma once

#include <ldap.h>

namespace kesto::ad {

// The directory client library, loaded on first use rather than linked: most
// instruments have no directory, and libldap brings GnuTLS, SASL and their
// helpers with it, megabytes of resident memory an instrument without one
// would carry for nothing. Loaded once for the life of the process and never
// unloaded; safe to ask for from any thread.
struct LdapLibrary {
    decltype(&::ldap_initialize) initialize;
    decltype(&::ldap_set_option) setOption;
    decltype(&::ldap_unbind_ext_s) unbind;
    decltype(&::ldap_err2string) errorText;
    decltype(&::ldap_start_tls_s) startTls;
    decltype(&::ldap_sasl_bind_s) saslBind;
    decltype(&::ldap_sasl_interactive_bind_s) saslInteractiveBind;
    decltype(&::ldap_search_ext_s) search;
    decltype(&::ldap_count_entries) countEntries;
    decltype(&::ldap_first_entry) firstEntry;
    decltype(&::ldap_next_entry) nextEntry;
    decltype(&::ldap_first_attribute) firstAttribute;
    decltype(&::ldap_next_attribute) nextAttribute;
    decltype(&::ldap_get_values_len) getValues;
    decltype(&::ldap_value_free_len) freeValues;
    decltype(&::ldap_memfree) memFree;
    decltype(&::ldap_msgfree) messageFree;
    decltype(&::ber_free) berFree;
    // What LDAP_OPT_ON stands for: the address of a flag in liblber.
    void* optionOn;

    // The library with every function resolved, or null when it cannot be
    // loaded (logged once); the answer does not change afterwards.
    static const LdapLibrary* Get();
};

}  // namespace kesto::ad
