// DNS-SD announcing: the listening port under each --announce service
// type, through the avahi daemon when one answers on the system D-Bus,
// else through avahi's embeddable stack inside this process (never both).
// A service without clients: it runs on avahi's own poll thread, and the
// bridge only tells it of the device's state and the line speed, which
// never blocks the caller.
#pragma once

#include <atomic>
#include <cstdint>

#include "announce/announce_args.h"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiServer;
struct AvahiSEntryGroup;
struct AvahiWatch;
struct G_AVAHI_CLIENT_LIB;
struct G_AVAHI_CORE_LIB;

class G_ANNOUNCER {
public:
    G_ANNOUNCER() = default;
    ~G_ANNOUNCER();
    G_ANNOUNCER(const G_ANNOUNCER&) = delete;
    G_ANNOUNCER& operator=(const G_ANNOUNCER&) = delete;

    // Builds the services for `device` (its USB attributes from sysfs when
    // it is one; a FIFO pair has none) before the bridge starts: 0, or -1
    // after the one line that stops the start.
    int prepare(const G_ANNOUNCE_OPTS& o, const char* device, bool b_fifo, bool b_web, uint32_t baud);
    bool wanted() const { return n_services > 0; }
    // Starts announcing `port`; a failure is a console line, never the end
    // of the bridge. 0 or -1.
    int start(uint16_t port);
    // Goodbyes (TTL 0) for every record, then everything freed.
    void stop();

    // From any thread, without waiting: the device went away or came
    // back (withdraw, announce again); the line speed now.
    void set_gone(bool b_gone);
    void set_baud(uint32_t baud);

    // The announcing thread's callbacks (avahi's C interface).
    void on_client_state(AvahiClient* c, int state);
    void on_group_state(int state);
    void on_server_state(AvahiServer* s, int state);
    void on_wake();

private:
    struct service {
        G_ANNOUNCE_REQ req;
        bool b_live_baud = false;  // baud_rate follows the line
    };
    service services[G_ANNOUNCE_MAX];
    unsigned n_services = 0;
    char name[G_SERVICE_NAME_MAX + 1] = {};
    int if_index = -1;  // AVAHI_IF_UNSPEC
    uint16_t port = 0;

    const G_AVAHI_CLIENT_LIB* cl = nullptr;  // loaded for the daemon backend
    const G_AVAHI_CORE_LIB* co = nullptr;    // and for the embedded one
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;  // daemon backend
    AvahiEntryGroup* group = nullptr;
    AvahiServer* server = nullptr;  // embedded backend
    AvahiSEntryGroup* sgroup = nullptr;
    AvahiWatch* wake_watch = nullptr;
    int wake_fd = -1;

    std::atomic<bool> want_gone{false};
    std::atomic<uint32_t> want_baud{0};
    // What the records carry now; the poll thread's own.
    bool b_withdrawn = false;
    uint32_t baud = 0;

    void publish();
    void withdraw();
    void update_txt();
    void rename();
    const wchar_t* backend() const;
    int add_all();
    void report(const char* what, int error);
};
