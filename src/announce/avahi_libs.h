// avahi-client and avahi-core, each loaded on its own (dlopen, RTLD_LOCAL)
// and only when its backend serves. Both export avahi_entry_group_free
// with different meanings: linked into one program, one library's calls
// would land in the other's. Loaded apart, each binds its own.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

struct G_AVAHI_CLIENT_LIB {
    decltype(&::avahi_client_new) client_new = nullptr;
    decltype(&::avahi_client_free) client_free = nullptr;
    decltype(&::avahi_client_get_state) client_get_state = nullptr;
    decltype(&::avahi_client_errno) client_errno = nullptr;
    decltype(&::avahi_entry_group_new) group_new = nullptr;
    decltype(&::avahi_entry_group_free) group_free = nullptr;
    decltype(&::avahi_entry_group_commit) group_commit = nullptr;
    decltype(&::avahi_entry_group_reset) group_reset = nullptr;
    decltype(&::avahi_entry_group_is_empty) group_is_empty = nullptr;
    decltype(&::avahi_entry_group_add_service_strlst) add_service = nullptr;
    decltype(&::avahi_entry_group_update_service_txt_strlst) update_txt = nullptr;
};

struct G_AVAHI_CORE_LIB {
    decltype(&::avahi_server_new) server_new = nullptr;
    decltype(&::avahi_server_free) server_free = nullptr;
    decltype(&::avahi_server_get_state) server_get_state = nullptr;
    decltype(&::avahi_server_errno) server_errno = nullptr;
    decltype(&::avahi_server_config_init) config_init = nullptr;
    decltype(&::avahi_server_config_free) config_free = nullptr;
    decltype(&::avahi_server_get_host_name) get_host_name = nullptr;
    decltype(&::avahi_server_set_host_name) set_host_name = nullptr;
    decltype(&::avahi_s_entry_group_new) group_new = nullptr;
    decltype(&::avahi_s_entry_group_free) group_free = nullptr;
    decltype(&::avahi_s_entry_group_commit) group_commit = nullptr;
    decltype(&::avahi_s_entry_group_reset) group_reset = nullptr;
    decltype(&::avahi_s_entry_group_is_empty) group_is_empty = nullptr;
    decltype(&::avahi_server_add_service_strlst) add_service = nullptr;
    decltype(&::avahi_server_update_service_txt_strlst) update_txt = nullptr;
};

// The library's functions, loaded once and kept for the process's life;
// null when it cannot be loaded (the text of dlerror in `why`).
const G_AVAHI_CLIENT_LIB* avahi_client_lib(const char** why);
const G_AVAHI_CORE_LIB* avahi_core_lib(const char** why);
