/*
 * Publishes the listening port as DNS-SD services and keeps their records in step with the serial
 * device. prepare turns the checked options into service records, start picks the daemon or the
 * embedded stack and launches the poll thread, and stop takes it all down. In between, avahi's
 * state callbacks drive publish, which fills one entry group and commits it; a name collision goes
 * through rename and back to publish. Other threads only store want_gone or want_baud and write to
 * wake_fd, and on_wake applies the change on the poll thread. prepare must succeed before start,
 * since it makes wake_fd and sets n_services.
 */
#include "announce/announcer.h"

#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "announce/avahi_libs.h"
#include "announce/usb_info.h"

namespace {

void client_cb(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<G_ANNOUNCER*>(self)->on_client_state(c, int(state));
}

void group_cb(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
    static_cast<G_ANNOUNCER*>(self)->on_group_state(int(state));
}

void server_cb(AvahiServer* s, AvahiServerState state, void* self) {
    static_cast<G_ANNOUNCER*>(self)->on_server_state(s, int(state));
}

void sgroup_cb(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self) {
    static_cast<G_ANNOUNCER*>(self)->on_group_state(int(state));
}

void wake_cb(AvahiWatch*, int fd, AvahiWatchEvent, void* self) {
    // One read takes the whole eventfd count and resets it to 0, so several wake-ups queued
    // together end in one on_wake. on_wake compares the wanted state with the current one, so an
    // extra call changes nothing.
    uint64_t count;
    if (read(fd, &count, sizeof(count)) < 0) {
        // Nothing pending: another wake-up took it.
    }
    static_cast<G_ANNOUNCER*>(self)->on_wake();
}

// Copies at most `size - 1` bytes, never cutting a UTF-8 sequence.
void copy_name(char* out, size_t size, const char* text) {
    size_t n = strlen(text);
    if (n > size - 1) {
        // text[n] is the first byte left out; while it is a continuation byte the cut moves back.
        // With size 64 and a two-byte character at bytes 62 and 63, n goes from 63 to 62 and the
        // whole character is dropped.
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    memcpy(out, text, n);
    out[n] = 0;
}

// avahi_string_list_add puts the new string at the head, so walking from the last record down
// leaves the list in the order of r.txt. With no records the list stays null. The caller frees it.
AvahiStringList* txt_list(const G_ANNOUNCE_REQ& r) {
    AvahiStringList* l = nullptr;
    for (unsigned i = r.n_txt; i-- > 0;) l = avahi_string_list_add(l, r.txt[i].text);
    return l;
}

}  // namespace

const char* announce_add(G_ANNOUNCE_OPTS& o, const char* value) {
    if (o.n == G_ANNOUNCE_MAX) return "more than 8 --announce";
    // Only checked here; the bridge reads it again when it starts.
    G_ANNOUNCE_REQ probe;
    if (announce_parse(value, probe) != nullptr) {
        memcpy(o.why, probe.why, sizeof(o.why));
        return o.why;
    }
    o.list[o.n++] = value;
    return nullptr;
}

const char* announce_set_name(G_ANNOUNCE_OPTS& o, const char* value) {
    if (value[0] == 0) return "needs a name";
    // Counted in bytes, not characters: 63 pass and 64 are refused, so copy_name never has to
    // shorten a given name.
    if (strlen(value) > G_SERVICE_NAME_MAX) return "longer than 63 bytes";
    o.name = value;
    return nullptr;
}

G_ANNOUNCER::~G_ANNOUNCER() { stop(); }

int G_ANNOUNCER::prepare(const G_ANNOUNCE_OPTS& o, const char* device, bool b_fifo, bool b_web, uint32_t line_baud) {
    // n_services stays 0 until the last step, so after a failure wanted() is false and start does
    // nothing.
    n_services = 0;
    if (o.n == 0) return 0;
    char kname[128] = {};
    G_USB_INFO usb;
    bool b_usb = false;
    if (!b_fifo && tty_kernel_name(device, kname, sizeof(kname)) == 0) {
        b_usb = usb_info_read("/sys", kname, usb) == 0;
    } else {
        const char* slash = strrchr(device, '/');
        snprintf(kname, sizeof(kname), "%s", slash != nullptr ? slash + 1 : device);
    }
    if (o.name != nullptr) {
        copy_name(name, sizeof(name), o.name);
    } else {
        char host[256] = {};
        if (gethostname(host, sizeof(host) - 1) != 0) snprintf(host, sizeof(host), "localhost");
        char text[512];
        snprintf(text, sizeof(text), "%s on %s", kname, host);
        copy_name(name, sizeof(name), text);
    }
    if (o.interface != nullptr) {
        const unsigned i = if_nametoindex(o.interface);
        if (i == 0) {
            wprintf(L"!! announce: no network interface %s\n\n", o.interface);
            return -1;
        }
        if_index = int(i);
    }
    baud = line_baud;
    want_baud = line_baud;
    char baud_text[16];
    snprintf(baud_text, sizeof(baud_text), "%u", unsigned(line_baud));

    for (unsigned k = 0; k < o.n; ++k) {
        service& s = services[k];
        s = service{};
        if (announce_parse(o.list[k], s.req) != nullptr) {
            wprintf(L"!! announce: %s\n\n", s.req.why);
            return -1;
        }
        G_ANNOUNCE_REQ& r = s.req;
        switch (r.preset) {
        case PRESET_ZIGBEE:
            if (r.get("serial_number") == nullptr) {
                if (!b_usb || usb.serial[0] == 0) {
                    // ZHA keys the coordinator by it: a made-up one would
                    // change and look like a new coordinator.
                    wprintf(L"!! announce: zigbee needs a serial number: %s has none, give serial=\n\n", device);
                    return -1;
                }
                r.set("serial_number", usb.serial);
            }
            // given() is asked and not get(): a baud_rate that is only a default is replaced by
            // the line's speed and then follows it, while one from the command line stays as it
            // is.
            if (!r.given("baud_rate")) {
                r.set("baud_rate", baud_text);
                s.b_live_baud = true;
            }
            break;
        case PRESET_IOSTREAM:
            if (b_usb) {
                const struct {
                    const char* key;
                    const char* value;
                } attrs[] = {
                    {"idVendor", usb.id_vendor},
                    {"idProduct", usb.id_product},
                    {"bInterfaceNumber", usb.interface_number},
                    {"serial", usb.serial},
                    {"manufacturer", usb.manufacturer},
                    {"product", usb.product},
                    {"interface", usb.interface},
                };
                for (const auto& a : attrs) {
                    // An attribute that sysfs leaves empty is skipped, and a record already
                    // present is kept. set can still refuse one, with its reason in r.why.
                    if (a.value[0] != 0 && r.get(a.key) == nullptr && r.set(a.key, a.value) != nullptr) {
                        wprintf(L"!! announce: %s\n\n", r.why);
                        return -1;
                    }
                }
            }
            break;
        case PRESET_HTTP:
            if (!b_web) {
                wprintf(L"!! announce: http needs -w (the web console)\n\n");
                return -1;
            }
            break;
        default: break;
        }
    }
    // Before any thread can tell it something.
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd == -1) {
        wprintf(L"!! announce: eventfd: %s\n\n", strerror(errno));
        return -1;
    }
    n_services = o.n;
    return 0;
}

const wchar_t* G_ANNOUNCER::backend() const { return client != nullptr ? L"avahi daemon" : L"embedded avahi"; }

void G_ANNOUNCER::report(const char* what, int error) {
    wprintf(L"!! announce: %s: %s\n", what, avahi_strerror(error));
}

int G_ANNOUNCER::start(uint16_t listen_port) {
    if (n_services == 0 || poll != nullptr) return 0;
    port = listen_port;
    poll = avahi_threaded_poll_new();
    if (poll == nullptr) {
        wprintf(L"!! announce: cannot start: %s\n", strerror(errno));
        return -1;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    // The watch is registered before the thread runs. The eventfd keeps its count, so a set_gone
    // or set_baud made since prepare still wakes the thread once it polls.
    wake_watch = api->watch_new(api, wake_fd, AVAHI_WATCH_IN, wake_cb, this);

    // A daemon on the system bus serves; a second stack beside it would
    // make both answer unreliably.
    int error = 0;
    const char* why = nullptr;
    // cl must be set before client_new, and co before server_new: both can call back during
    // creation, and publish then goes through those tables.
    cl = avahi_client_lib(&why);
    if (cl != nullptr) client = cl->client_new(api, AvahiClientFlags(0), client_cb, this, &error);
    if (client == nullptr) {
        group = nullptr;
        co = avahi_core_lib(&why);
        if (co == nullptr) {
            wprintf(L"!! announce: avahi-core: %s\n", why != nullptr ? why : "cannot be loaded");
            return -1;
        }
        AvahiServerConfig config;
        co->config_init(&config);
        config.publish_workstation = 0;
        config.publish_hinfo = 0;
        config.publish_domain = 0;
        config.enable_wide_area = 0;
        config.use_ipv4 = 1;
        config.use_ipv6 = 1;
        if (if_index > 0) {
            char ifname[IF_NAMESIZE] = {};
            if (if_indextoname(unsigned(if_index), ifname) != nullptr) {
                config.allow_interfaces = avahi_string_list_add(nullptr, ifname);
            }
        }
        server = co->server_new(api, &config, server_cb, this, &error);
        // server_new copies the configuration, so its strings, allow_interfaces among them, can be
        // freed whether or not it succeeded.
        co->config_free(&config);
        if (server == nullptr) {
            report("avahi-core", error);
            return -1;
        }
    }
    if (avahi_threaded_poll_start(poll) < 0) {
        wprintf(L"!! announce: cannot start its thread\n");
        return -1;
    }
    return 0;
}

void G_ANNOUNCER::stop() {
    // Without a poll there is at most the eventfd from prepare to release. Fields are reset as
    // they are freed, so the destructor may call this again after an explicit stop.
    if (poll == nullptr) {
        if (wake_fd != -1) close(wake_fd);
        wake_fd = -1;
        return;
    }
    avahi_threaded_poll_lock(poll);
    // Freeing a group withdraws its records with goodbyes (TTL 0).
    if (group != nullptr) cl->group_free(group);
    group = nullptr;
    if (client != nullptr) cl->client_free(client);
    client = nullptr;
    if (sgroup != nullptr) co->group_free(sgroup);
    sgroup = nullptr;
    if (server != nullptr) co->server_free(server);
    server = nullptr;
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    if (wake_watch != nullptr) api->watch_free(wake_watch);
    wake_watch = nullptr;
    // The lock kept callbacks out while their objects were freed. It is released here because
    // avahi_threaded_poll_stop joins the thread, which needs the lock to leave its loop; for the
    // same reason stop must not be called from a callback. wake_fd is closed last, once the thread
    // that polls it has ended.
    avahi_threaded_poll_unlock(poll);
    avahi_threaded_poll_stop(poll);
    avahi_threaded_poll_free(poll);
    poll = nullptr;
    if (wake_fd != -1) close(wake_fd);
    wake_fd = -1;
}

void G_ANNOUNCER::set_gone(bool b_gone) {
    // The value is stored before the wake-up, so the thread finds it when it runs. Only the latest
    // value counts: true and then false before the thread wakes leaves the records untouched.
    want_gone.store(b_gone, std::memory_order_release);
    const int fd = wake_fd;
    uint64_t one = 1;
    if (fd != -1 && write(fd, &one, sizeof(one)) < 0) {
        // Saturated: the thread is woken anyway.
    }
}

void G_ANNOUNCER::set_baud(uint32_t b) {
    want_baud.store(b, std::memory_order_release);
    const int fd = wake_fd;
    uint64_t one = 1;
    if (fd != -1 && write(fd, &one, sizeof(one)) < 0) {
        // Saturated: the thread is woken anyway.
    }
}

void G_ANNOUNCER::on_wake() {
    const bool gone = want_gone.load(std::memory_order_acquire);
    const uint32_t b = want_baud.load(std::memory_order_acquire);
    if (gone) {
        // While the device is gone the speed is only remembered; publishing again later writes it
        // into the records.
        baud = b;
        if (!b_withdrawn) withdraw();
        return;
    }
    if (b_withdrawn) {
        // Cleared first, since publish returns at once while it is set. add_all writes the new
        // speed, so no separate TXT update follows.
        b_withdrawn = false;
        baud = b;
        publish();
        return;
    }
    if (b != baud) {
        baud = b;
        update_txt();
    }
}

int G_ANNOUNCER::add_all() {
    char baud_text[16];
    snprintf(baud_text, sizeof(baud_text), "%u", unsigned(baud));
    // The services go into one group and are committed together, so they share one name and a
    // collision concerns them all. On an error the entries added so far stay in the group,
    // uncommitted, until a reset.
    for (unsigned k = 0; k < n_services; ++k) {
        service& s = services[k];
        if (s.b_live_baud) s.req.set("baud_rate", baud_text);
        AvahiStringList* l = txt_list(s.req);
        int r;
        if (client != nullptr) {
            r = cl->add_service(group, if_index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name, s.req.type, nullptr,
                                nullptr, port, l);
        } else {
            r = co->add_service(server, sgroup, if_index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name, s.req.type,
                                nullptr, nullptr, port, l);
        }
        avahi_string_list_free(l);
        if (r < 0) return r;
    }
    return client != nullptr ? cl->group_commit(group) : co->group_commit(sgroup);
}

void G_ANNOUNCER::publish() {
    // The device may have gone before the backend was ready. Marking the records withdrawn here
    // lets on_wake publish them once it returns.
    if (want_gone.load(std::memory_order_acquire)) b_withdrawn = true;
    if (b_withdrawn) return;
    // Each collision found at once costs one try under the next name, from "NAME" to "NAME (2)"
    // and so on; the bound keeps the loop from running on without end.
    for (int tries = 0; tries < 16; ++tries) {
        int r;
        if (client != nullptr) {
            if (cl->client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
            if (group == nullptr) group = cl->group_new(client, group_cb, this);
            if (group == nullptr) {
                report("avahi daemon", cl->client_errno(client));
                return;
            }
            // A group that has entries is already published or being probed, so a repeated RUNNING
            // adds nothing twice.
            if (!cl->group_is_empty(group)) return;
            r = add_all();
        } else if (server != nullptr) {
            if (co->server_get_state(server) != AVAHI_SERVER_RUNNING) return;
            if (sgroup == nullptr) sgroup = co->group_new(server, sgroup_cb, this);
            if (sgroup == nullptr) {
                report("avahi-core", co->server_errno(server));
                return;
            }
            if (!co->group_is_empty(sgroup)) return;
            r = add_all();
        } else {
            return;
        }
        if (r == 0) return;
        // Taken by another program of this host: the daemon knows at once.
        if (r == AVAHI_ERR_COLLISION) {
            rename();
            continue;
        }
        report("publishing", r);
        return;
    }
}

void G_ANNOUNCER::rename() {
    char next[G_SERVICE_NAME_MAX + 1];
    announce_next_name(name, next, sizeof(next));
    wprintf(L":: announce: \"%s\" is taken, now \"%s\"\n", name, next);
    memcpy(name, next, sizeof(next));
    // A reset empties the group but keeps it, and publish insists on an empty group before it adds
    // the services under the new name.
    if (group != nullptr) cl->group_reset(group);
    if (sgroup != nullptr) co->group_reset(sgroup);
}

void G_ANNOUNCER::withdraw() {
    // The flag also holds back publish if the backend reports RUNNING again in the meantime. The
    // emptied group is kept for reuse.
    b_withdrawn = true;
    if (group != nullptr) cl->group_reset(group);
    if (sgroup != nullptr) co->group_reset(sgroup);
    wprintf(L":: announce: withdrawn while the device is gone\n");
}

void G_ANNOUNCER::update_txt() {
    char baud_text[16];
    snprintf(baud_text, sizeof(baud_text), "%u", unsigned(baud));
    for (unsigned k = 0; k < n_services; ++k) {
        service& s = services[k];
        if (!s.b_live_baud) continue;
        s.req.set("baud_rate", baud_text);
        // Only the backend in use has a group, so this is true when nothing is published. The next
        // add_all then sends the new speed.
        if ((group == nullptr || cl->group_is_empty(group)) && (sgroup == nullptr || co->group_is_empty(sgroup))) {
            continue;  // published with it later
        }
        AvahiStringList* l = txt_list(s.req);
        int r = 0;
        if (client != nullptr) {
            r = cl->update_txt(group, if_index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name, s.req.type, nullptr, l);
        } else {
            r = co->update_txt(server, sgroup, if_index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name, s.req.type,
                               nullptr, l);
        }
        avahi_string_list_free(l);
        if (r < 0) report("baud_rate", r);
    }
}

void G_ANNOUNCER::on_group_state(int state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        for (unsigned k = 0; k < n_services; ++k) {
            wprintf(L":: announced \"%s\" as %s port %u (%ls)\n", name, services[k].req.type, unsigned(port),
                    backend());
        }
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        rename();
        publish();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        report("probing", client != nullptr ? cl->client_errno(client) : co->server_errno(server));
        break;
    default: break;
    }
}

void G_ANNOUNCER::on_client_state(AvahiClient* c, int state) {
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // client_new may not have returned yet, and publish needs client to choose the daemon
        // backend.
        client = c;
        publish();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is probed again; ours follow once it runs.
        if (group != nullptr) cl->group_reset(group);
        break;
    case AVAHI_CLIENT_FAILURE:
        // While the client is made, a failure means no daemon: the
        // embedded stack serves instead.
        if (client != nullptr) report("avahi daemon", cl->client_errno(c));
        break;
    default: break;
    }
}

void G_ANNOUNCER::on_server_state(AvahiServer* s, int state) {
    switch (state) {
    case AVAHI_SERVER_RUNNING:
        server = s;
        publish();
        break;
    case AVAHI_SERVER_COLLISION: {
        // The new name is allocated by avahi, hence avahi_free below. Setting it makes the stack
        // register the host again, and the RUNNING that follows publishes the services.
        char* next = avahi_alternative_host_name(co->get_host_name(s));
        wprintf(L":: announce: host name \"%s\" is taken, now \"%s\"\n", co->get_host_name(s), next);
        co->set_host_name(s, next);
        avahi_free(next);
        break;
    }
    case AVAHI_SERVER_REGISTERING:
        if (sgroup != nullptr) co->group_reset(sgroup);
        break;
    case AVAHI_SERVER_FAILURE: report("avahi-core", co->server_errno(s)); break;
    default: break;
    }
}
