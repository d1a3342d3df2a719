// Start-up and shutdown of the bridge, in three steps: start (the COM side,
// the page block, the published settings and the threads; or test mode),
// run (network.cpp: the network side until the service ends) and stop
// (the stop token, then every thread joined before what it uses is freed).
#include <errno.h>
#include <fcntl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <sys/eventfd.h>
#include <unistd.h>

#include "bridge/g_socket.h"
#include "endpoints/com.h"
#include "endpoints/exclusive.h"
#include "endpoints/line.h"
#include "http/http.h"
#include "runtime/console.h"
#include "runtime/deadline.h"
#include "runtime/mem.h"
#include "tls/tls.h"

namespace {

constexpr uint64_t PAGE_ALIGN = 4096;  // every slot page starts on a 4 KiB boundary
constexpr uint64_t DEFAULT_PACKET = 65536;
constexpr uint64_t HANDSHAKE_ROOM = 16384;

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

G_SOCKET::G_SOCKET(int argc, char** argv) : b_configured(false), config_result(CONFIG_USAGE) {
    memset(&addr_local, 0, sizeof(addr_local));
    memset(&addr_remote, 0, sizeof(addr_remote));
    for (unsigned i = 0; i < G_SO_TASK_MAX; ++i) tasks[i].id = i;
    for (unsigned i = 0; i < G_FRONT_MAX; ++i) front[i].id = G_SO_TASK_MAX + i;
    config_result = config(argc, argv);
    if (config_result == CONFIG_USAGE && !settings.b_help) {
        // An incomplete line shows what its role's TLS would be, as the
        // usage text always followed the contexts' own lines.
        start_tls();
        g_tls_t::free_ctx();
    }
    if (config_result != CONFIG_START) return;
    b_configured = true;
    start();
}

void G_SOCKET::start() {
    setlocale(LC_ALL, "bg_BG.utf8");
    mem_one_arena();
    start_tls();
    // A users file or CA that cannot be read stops the start, as a device
    // that cannot be opened does.
    if (access_start(settings, shared.auth) != 0) return;

    // A COM peer or a console reader that goes away must end a write with
    // EPIPE, not end the program, whatever the COM side is.
    g_pipe::ignore_sigpipe();
    // The log first: a bridge that cannot keep its log does not start.
    if (settings.log_file != nullptr) {
        const int r = shared.log.open(settings.log_file);
        if (r != 0) {
            wchar_t what[300];
            // A name too long or not in the locale's encoding: the option at least.
            const bool named = swprintf(what, sizeof(what) / sizeof(what[0]), L"open(--log %s)", settings.log_file) > 0;
            print_format_inline(-r, named ? what : L"open(--log)");
            return;
        }
    }
    if (settings.mqtt.url_text != nullptr && start_mqtt() != 0) return;

    uint64_t length = settings.page_size_r;
    if (length == 0 || length > mem.page_size) {
        length = DEFAULT_PACKET;
        settings.page_size_r = DEFAULT_PACKET;
    }
    uint64_t send_size = length;
    if (settings.transport == TRANSPORT_UDP) {
        send_size = length < G_UDP_PAYLOAD_MAX ? length : G_UDP_PAYLOAD_MAX;
        // Any datagram up to the largest one fits a receive page.
        length = DEFAULT_PACKET;
        settings.page_size_r = DEFAULT_PACKET;
    }
    // A receive page also holds a whole handshake request; a WebSocket
    // server's, the longest request and a /status answer behind it.
    const uint64_t least = settings.b_websocket ? G_HTTP_REQUEST_MAX + G_STATUS_REPLY_MAX : HANDSHAKE_ROOM;
    const uint64_t room = round_up(length > least ? length : least, PAGE_ALIGN);
    // A WebSocket server answers the web console in front slots of its own.
    front_n = settings.b_listen && settings.b_websocket && settings.transport == TRANSPORT_TCP ? G_FRONT_MAX : 0;
    const uint64_t units = round_up(uint64_t(settings.connections + front_n) * room, mem.page_size) / mem.page_size;

    // The ring before the COM side, which may wait for its peer: a size
    // that cannot be had is told at once.
    uint64_t record_max = send_size > length ? send_size : length;
    // The gateway reads RTU replies as frames.
    if (settings.modbus.port != 0 && !settings.pack.b_on) {
        settings.pack.b_on = true;
        settings.pack.b_modbus = true;
    }
    if (settings.pack.b_on) {
        // A frame is one datagram, so over UDP it is cut at the largest.
        const uint64_t cap = settings.transport == TRANSPORT_UDP ? send_size : PACK_MAX;
        if (settings.pack.max == 0 || settings.pack.max > cap) settings.pack.max = uint32_t(cap);
        if (record_max < settings.pack.max) record_max = settings.pack.max;
    }
    shared.com.pack = settings.pack;
    if (!settings.b_test) {
        const int e = shared.fan.init(settings.backlog, record_max, settings.history);
        if (e != 0) {
            print_format_inline(e, L"mmap(fan-out ring)");
            return;
        }
    }
    g_pipe& com = shared.com.h_pipe;
    bool b_missing = false;
    if (settings.b_pipe) {
        if (settings.b_pipe_create) wprintf(L":: waiting for the pipe to connect...\n");
        com.create(settings.com_name, !settings.b_pipe_create);
        if (!com.b_open) {
            if (settings.b_pipe_create) {
                print_format_inline(com.err_read, L"G_SO_TASK::h_pipe.create(cw_com_name, !cb_pipe_create)");
            }
            return;
        }
    } else if (settings.b_reopen && !settings.b_test && access(settings.com_name, F_OK) != 0 && errno == ENOENT) {
        // Not plugged in yet (a unit started before udev made the device):
        // waited for as a device that went away. Its descriptor number is
        // held by a stand-in until the device takes it over.
        g_file stand_in;
        stand_in.h_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (stand_in.h_fd.load() == -1) {
            print_format_inline(errno, L"open(/dev/null)");
            return;
        }
        stand_in.b_open = true;
        com.init_move(stand_in);
        b_missing = true;
    } else {
        g_com port;
        port.open_com(settings.com_name);
        if (!port.b_open) {
            // Another program set TIOCEXCL on it.
            if (port.err == EBUSY) print_in_use(settings.com_name);
            return;
        }
        // Only another holder refuses it; a device that cannot take a
        // lock at all is served as before. Standard output handed in is
        // not ours to lock: on a terminal TIOCEXCL would outlive us.
        if (!settings.b_shared_device && !is_stdio_name(settings.com_name) &&
            g_device_lock(port.h_fd.load()) == -EWOULDBLOCK) {
            print_in_use(settings.com_name);
            port.close();
            return;
        }
        com.init_move(port);
    }
    // The line record: the command line's (in range since the
    // corrections), and on a serial port what the device put into effect
    // of it, the one way every later change takes too.
    shared.com.b_fifo = settings.b_pipe;
    shared.com.path = settings.com_name;
    if (b_missing) shared.com.start_gone();
    if (shared.com.init_line(settings.asked_line()) != 0) {
        // Not a tty (a file, standard output handed in): served as bytes.
        G_LINE probe;
        wprintf(g_line_read(com.h_write.h_fd.load(), probe) != 0 ? L"tcgetattr failed\n" : L"tcsetattr failed\n");
    }
    const G_LINE line = shared.com.line.start();

    if (settings.b_test) {
        test_loop();
        b_started = true;
        return;
    }
    // Before the threads: a zigbee announcement without a serial number
    // stops the start, and the COM side tells the announcer of changes.
    if (announcer.prepare(settings.announce, settings.com_name, settings.b_pipe, settings.b_websocket, line.baud) !=
        0) {
        com.close();
        return;
    }
    if (announcer.wanted()) {
        shared.com.on_state([](void* a, bool gone) { static_cast<G_ANNOUNCER*>(a)->set_gone(gone); }, &announcer);
        shared.com.line.on_line([](void* a, const G_LINE& l) { static_cast<G_ANNOUNCER*>(a)->set_baud(l.baud); },
                                &announcer);
    }

    mem.b_verbose = true;
    mem.allocate_ram(units);
    if (mem.p_ram == nullptr) exit(1);
    char* block = static_cast<char*>(mem.p_ram);

    settings.b_datagram_client = !settings.b_listen && settings.transport == TRANSPORT_UDP;
    settings.stack_size = mem.alloc_granule;
    if (gethostname(settings.host_name, sizeof(settings.host_name) - 1) != 0) settings.host_name[0] = 0;
    // The write right is the server's to share among its clients.
    shared.write_right.set_policy(settings.b_listen ? settings.write : G_POLICY_ALL);
    shared.b_print_packets = settings.b_print_packets;
    shared.com.b_echo = settings.b_echo;
    shared.com.b_reopen = settings.b_reopen;
    shared.com.b_fifo_create = settings.b_pipe_create;
    shared.com.b_exclusive = !settings.b_pipe && !settings.b_shared_device && !is_stdio_name(settings.com_name);
    shared.com.b_read_always = settings.history > 0 || shared.log.is_open();

    for (unsigned i = 0; i < settings.connections; ++i) shared.fan.readers[i] = &tasks[i].conn.reader;
    for (unsigned i = 0; i < settings.connections; ++i) shared.clients[i] = &tasks[i].conn.status;
    if (settings.modbus.port != 0 && settings.b_listen) {
        shared.fan.readers[G_FANOUT::GATEWAY_READER] = &gateway.reader;
        shared.gateway = &gateway;
    }
    shared.started_ms = monotonic_ms();
    if (shared.log.is_open()) {
        shared.fan.readers[G_FANOUT::LOG_READER] = &shared.log.reader;
        shared.com.on_reload(&G_LOG_READER::reopen_hook, &shared.log);
    }
    // SIGHUP reads the --auth users again; a file that cannot be read
    // leaves the users in force.
    if (settings.auth_file != nullptr && settings.b_listen) {
        shared.com.on_reload(
            [](void* self) {
                G_SOCKET* bridge = static_cast<G_SOCKET*>(self);
                access_reload(bridge->settings, bridge->shared.auth, bridge->shared.b_print_was_active);
            },
            this);
    }
    // Before any thread exists, so that every thread inherits the mask:
    // only the COM thread takes SIGTERM and SIGINT.
    G_COM_SIDE::block_signals();
    if (shared.stop.fd() == -1) {
        print_format_inline(errno, L"eventfd(stop)");
        stop();
        exit(1);
    }
    if (front_n > 0) {
        shared.fd_slot_free = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        if (shared.fd_slot_free == -1) {
            print_format_inline(errno, L"eventfd(front)");
            stop();
            exit(1);
        }
        for (unsigned i = 0; i < settings.connections; ++i) shared.data_slots[i] = &tasks[i];
        for (unsigned i = 0; i < front_n; ++i) front[i].b_front = true;
    }
    if (settings.modbus.port != 0 && settings.b_listen) {
        // Not a semaphore: what comes free while nobody waits is not owed to later waiters.
        shared.fd_place_free = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (shared.fd_place_free == -1) {
            print_format_inline(errno, L"eventfd(places)");
            stop();
            exit(1);
        }
    }
    for (unsigned i = 0; i < settings.connections + front_n; ++i) {
        G_SO_TASK& slot = i < settings.connections ? tasks[i] : front[i - settings.connections];
        int r = slot.init_task(&settings, &shared, block + i * room, room);
        if (r != 0) {
            print_format_inline(r, L"CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
            stop();
            exit(r);
        }
    }
    if (shared.log.is_open()) {
        const int l = shared.log.start(&shared.fan, record_max, mem.alloc_granule);
        if (l != 0) {
            print_format_inline(l, L"CreateThread(NULL, 0, log, this, 0, NULL)");
            stop();
            exit(l);
        }
    }
    if (shared.mqtt.configured()) {
        shared.fan.readers[G_FANOUT::MQTT_READER] = &shared.mqtt.reader;
        const int m = shared.mqtt.start(&shared.fan, &shared.com, &shared.stop, &shared.write_right, mem.alloc_granule);
        if (m != 0) {
            print_format_inline(m, L"CreateThread(NULL, 0, mqtt, this, 0, NULL)");
            stop();
            exit(m);
        }
    }
    int r = shared.com.start(&shared.fan, send_size, mem.alloc_granule);
    if (r != 0) {
        print_format_inline(r, L"CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
        stop();
        exit(r);
    }
    b_started = true;
}

void G_SOCKET::stop() {
    if (!b_configured) return;
    b_configured = false;
    // Every thread ends before the pages, the sockets and the COM handle
    // it may still use are released.
    shared.com.give_up();
    for (unsigned i = G_FRONT_MAX; i-- > 0;) front[i].stop_thread();
    for (unsigned i = G_SO_TASK_MAX; i-- > 0;) tasks[i].stop_thread();
    // It writes to the COM side: ends before it does.
    shared.mqtt.stop();
    shared.com.stop();
    if (shared.fd_slot_free != -1) close(shared.fd_slot_free);
    shared.fd_slot_free = -1;
    // Goodbyes once nothing can tell the announcer of a change any more.
    announcer.stop();
    // After the COM thread, which may still wake the gateway's reader.
    gateway.stop();
    shared.fd_gateway_wake = -1;
    if (shared.fd_place_free != -1) close(shared.fd_place_free);
    shared.fd_place_free = -1;
    // Every writer of the ring has ended: the log writes what is left.
    shared.log.stop();
    int so = shared.so_listen.exchange(-1);
    if (so != -1) close(so);
    g_tls_t::free_ctx();
    shared.fan.free_ring();
    mem.free_ram();
}

G_SOCKET::~G_SOCKET() { stop(); }

// The MQTT front-end's settings: its credentials read (a file the group
// or others may read is refused, as one that cannot be read is) and its
// rights under --write and --control. 0, or -1 after the line.
int G_SOCKET::start_mqtt() {
    const G_MQTT_SETTINGS& m = settings.mqtt;
    char base[256];
    if (m.topic != nullptr) {
        snprintf(base, sizeof(base), "%s", m.topic);
    } else {
        char host[128] = {};
        if (gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
        mqtt_default_topic(host, settings.com_name, base, sizeof(base));
    }
    G_MQTT::G_MQTT_RIGHTS rights;
    const G_POLICY_E write = settings.b_listen ? settings.write : G_POLICY_ALL;
    rights.b_write = m.role == MQTT_ROLE_RW && write != G_POLICY_NONE;
    rights.b_write_first = write == G_POLICY_FIRST;
    rights.b_control = m.role == MQTT_ROLE_RW && settings.control != G_POLICY_NONE;
    rights.b_control_first = settings.control == G_POLICY_FIRST;
    const int r = shared.mqtt.configure(m, base, rights);
    if (r == -EPERM) {
        wprintf(L"!! --mqtt-auth %s: the group or others may read it (chmod 600)\n", m.auth_file);
        return -1;
    }
    if (r == -EINVAL) {
        wprintf(L"!! --mqtt-auth %s: no user:password line\n", m.auth_file);
        return -1;
    }
    if (r != 0) {
        print_format_inline(-r, L"open(--mqtt-auth)");
        return -1;
    }
    wprintf(L":: mqtt: %s, topics under %s\n", shared.mqtt.broker(), base);
    return 0;
}

// The server role offers TLS whenever the one file (chain and key) loads,
// with or without -t; -t only makes client connections run TLS.
void G_SOCKET::start_tls() {
    if (settings.b_listen) {
        // Without the file the server offers no TLS, so its context (about
        // 2.5 MiB of the library's pages and heap) is made only when there
        // is a file to load or client certificates to check.
        if (settings.client_ca_file != nullptr || access("brantlow.pem", F_OK) == 0 || errno != ENOENT) {
            g_tls_t::init_ctx(G_TLS_MODE_SERVER);
        } else {
            g_tls_t::print_library_version();
        }
    } else if (settings.b_tls) {
        g_tls_t::init_ctx(G_TLS_MODE_CLIENT);
    }
    // A file that is there but unusable is said at once, not only when
    // the first TLS client is refused.
    if (g_tls_t::load_cer("brantlow.pem", "brantlow.pem", G_TLS_MODE_SERVER) != 0 && settings.b_listen &&
        g_tls_t::load_problem != G_TLS_LOAD_MISSING)
        wprintf(L"!! brantlow.pem is not usable, %ls: TLS clients are refused\n\n",
                g_tls_t::load_problem_text(g_tls_t::load_problem));
}

// Test mode: the COM port's bytes one by one on standard error, until the
// port fails or ends.
void G_SOCKET::test_loop() {
    for (;;) {
        char byte = 0;
        int64_t n = shared.com.h_pipe.read(&byte, 1);
        if (n > 0) {
            if (write(2, &byte, 1) < 0) {
                // Standard error gone: the bytes have nowhere to go, keep reading.
            }
            continue;
        }
        if (n == 0) {
            // End of file: no more bytes can come, so test mode is over.
            wprintf(L"!! h_pipe.read()  end of file: the COM port was closed\n\n");
            return;
        }
        print_format_inline(shared.com.h_pipe.err_read, L"G_SO_TASK::h_pipe.read()");
        return;
    }
}
