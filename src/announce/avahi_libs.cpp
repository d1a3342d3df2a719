/*
 * Loads the avahi client and core libraries at run time and fills a table of function pointers for
 * each. avahi_client_lib and avahi_core_lib load on first use, through load_client and load_core,
 * which resolve the symbols one by one with take. A table is handed out only once all its symbols
 * were found; until then the caller gets null and the reason in why. The libraries are not closed
 * after loading, so the pointers stay valid.
 */
#include "announce/avahi_libs.h"

#include <dlfcn.h>

namespace {

// F comes from the table's member, whose type is taken from avahi's own declaration, so dlsym's
// untyped pointer gets the right signature without spelling it out again.
template <class F>
bool take(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

G_AVAHI_CLIENT_LIB client_table;
G_AVAHI_CORE_LIB core_table;
bool client_loaded = false;
bool core_loaded = false;

bool load_client(const char** why) {
    void* lib = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        *why = dlerror();
        return false;
    }
    G_AVAHI_CLIENT_LIB& t = client_table;
    // The chain stops at the first missing symbol, so the dlerror read below is about that one.
    const bool ok =
        take(lib, "avahi_client_new", t.client_new) && take(lib, "avahi_client_free", t.client_free) &&
        take(lib, "avahi_client_get_state", t.client_get_state) && take(lib, "avahi_client_errno", t.client_errno) &&
        take(lib, "avahi_entry_group_new", t.group_new) && take(lib, "avahi_entry_group_free", t.group_free) &&
        take(lib, "avahi_entry_group_commit", t.group_commit) && take(lib, "avahi_entry_group_reset", t.group_reset) &&
        take(lib, "avahi_entry_group_is_empty", t.group_is_empty) &&
        take(lib, "avahi_entry_group_add_service_strlst", t.add_service) &&
        take(lib, "avahi_entry_group_update_service_txt_strlst", t.update_txt);
    if (!ok) *why = dlerror();
    return ok;
}

bool load_core(const char** why) {
    void* lib = dlopen("libavahi-core.so.7", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        *why = dlerror();
        return false;
    }
    G_AVAHI_CORE_LIB& t = core_table;
    const bool ok =
        take(lib, "avahi_server_new", t.server_new) && take(lib, "avahi_server_free", t.server_free) &&
        take(lib, "avahi_server_get_state", t.server_get_state) && take(lib, "avahi_server_errno", t.server_errno) &&
        take(lib, "avahi_server_config_init", t.config_init) && take(lib, "avahi_server_config_free", t.config_free) &&
        take(lib, "avahi_server_get_host_name", t.get_host_name) &&
        take(lib, "avahi_server_set_host_name", t.set_host_name) && take(lib, "avahi_s_entry_group_new", t.group_new) &&
        take(lib, "avahi_s_entry_group_free", t.group_free) &&
        take(lib, "avahi_s_entry_group_commit", t.group_commit) &&
        take(lib, "avahi_s_entry_group_reset", t.group_reset) &&
        take(lib, "avahi_s_entry_group_is_empty", t.group_is_empty) &&
        take(lib, "avahi_server_add_service_strlst", t.add_service) &&
        take(lib, "avahi_server_update_service_txt_strlst", t.update_txt);
    if (!ok) *why = dlerror();
    return ok;
}

}  // namespace

// The start step loads them, on the main thread, before announcing starts.
const G_AVAHI_CLIENT_LIB* avahi_client_lib(const char** why) {
    // Only success is remembered: after a failure the next call tries again, and why is written on
    // failed loads alone.
    if (!client_loaded) client_loaded = load_client(why);
    return client_loaded ? &client_table : nullptr;
}

const G_AVAHI_CORE_LIB* avahi_core_lib(const char** why) {
    if (!core_loaded) core_loaded = load_core(why);
    return core_loaded ? &core_table : nullptr;
}
