/*
 * Starts one bridge under test together with its COM side, and reads back what it costs. launch()
 * checks the programs, makes a run directory, prepares the ComSide, builds the command line and
 * starts the process, in that order, because the command line needs the port, FIFO paths or pty
 * device made before it. The results gather in the caller's Launch, which sample_launch() reads
 * later. A return of 0 means started, not ready: ComSide::open and Conn::open do the waiting.
 */
#include "bridges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

char const* bridge_name(Bridge b) {
    switch (b) {
    case Bridge::tarvelin: return "tarvelin";
    case Bridge::socat: return "socat";
    case Bridge::ser2net: return "ser2net";
    case Bridge::websockify: return "websockify";
    case Bridge::socat_websockify: return "socat+websockify";
    case Bridge::mqtt_chain: return "socat+mosquitto_pub";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when an enumerator is added without a name.
    return "?";
}

namespace {

// Must run before the bridge starts, since the preload library opens the file without O_CREAT.
// ftruncate gives it the 16 bytes the library maps, filled with zeros, so both counters start at
// 0.
int make_counter_file(std::string const& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc = ftruncate(fd, 16);
    close(fd);
    return rc;
}

}  // namespace

int launch(Env& env, Bridge b, Medium m, NetKind net, bool forward, bool count_allocs, Launch& out) {
    // The socat chain ends up at websockify here, and its socat is the second entry of the loop
    // below. The MQTT chain gets websockify too, but the switch turns it down later.
    std::string const& prog = b == Bridge::tarvelin  ? env.tarvelin
                              : b == Bridge::socat   ? env.socat
                              : b == Bridge::ser2net ? env.ser2net
                                                     : env.websockify;
    // access() does not search PATH, so each program has to be given as a path.
    for (std::string const* p : {&prog, b == Bridge::socat_websockify ? &env.socat : &prog}) {
        if (access(p->c_str(), X_OK) != 0) {
            out.error = std::string(bridge_name(b)) + ": not there: " + *p;
            return -1;
        }
    }
    out.dir = env.work + "/run" + std::to_string(++env.run_no);
    if (mkdir(out.dir.c_str(), 0700) != 0) {
        out.error = "mkdir " + out.dir + ": " + strerror(errno);
        return -1;
    }
    out.log = out.dir + "/bridge.log";
    out.port = free_port();
    std::string port = std::to_string(out.port);
    std::vector<std::string> env_add;
    if (count_allocs) {
        out.alloc_file = out.dir + "/allocs";
        if (make_counter_file(out.alloc_file) != 0) {
            out.error = "cannot make the counter file";
            return -1;
        }
        // The chain's helper gets the same variables, so both processes add into one pair of
        // counters; the adds are atomic and the mapping is shared.
        env_add.push_back("LD_PRELOAD=" + env.alloc_lib);
        env_add.push_back("TARVELIN_BENCH_ALLOCS=" + out.alloc_file);
    }
    // The medium matters for tarvelin only; the default FIFO pair of ours serves socat and the
    // chains.
    ComKind kind = ComKind::fifo_we_make;
    if (b == Bridge::tarvelin) kind = m == Medium::pty ? ComKind::pty : ComKind::fifo_bridge_makes;
    if (b == Bridge::ser2net) kind = ComKind::pty;
    if (b == Bridge::websockify) kind = ComKind::tcp_source;
    if (out.com.prepare(kind, out.dir + "/com") != 0) {
        out.error = out.com.error;
        return -1;
    }

    std::vector<std::string> argv;
    std::string cwd = out.dir;
    switch (b) {
    case Bridge::tarvelin:
        argv = {env.tarvelin, "-lp", port, "-s", "127.0.0.1"};
        if (m == Medium::pty) {
            argv.insert(argv.end(), {"-f", out.com.device});
        } else {
            argv.insert(argv.end(), {"-I", out.com.base});
        }
        // -E: the echo of every COM byte to standard error would be measured too.
        argv.insert(argv.end(), {"-E", "-q"});
        if (!forward) argv.push_back("-N");
        if (net == NetKind::ws) argv.push_back("-b");
        // The server offers TLS when the certificate is in its working
        // directory; plain runs go without it.
        cwd = net == NetKind::tls ? env.tls_dir : env.plain_dir;
        break;
    case Bridge::socat_websockify: {
        // socat serves the FIFO pair on a second port, websockify fronts it;
        // socat opens the FIFOs once websockify connects for a client.
        int mid = free_port();
        // The paths are named from the generator's side, so they cross over here: socat reads
        // write_path and writes read_path. "!!" joins one address for each direction.
        std::vector<std::string> s{env.socat, "-b65536",
                                   "TCP-LISTEN:" + std::to_string(mid) + ",bind=127.0.0.1,reuseaddr,nodelay",
                                   "OPEN:" + out.com.write_path + ",rdonly!!OPEN:" + out.com.read_path + ",wronly"};
        if (out.helper.start(s, cwd, out.dir + "/socat.log", env_add) != 0) {
            out.error = out.helper.error;
            return -1;
        }
        if (!wait_listening(mid, 5000)) {
            out.error = "socat of the chain did not listen";
            return -1;
        }
        argv = {env.websockify, "127.0.0.1:" + port, "127.0.0.1:" + std::to_string(mid)};
        break;
    }
    case Bridge::socat: {
        // The PEM file holds certificate and key together, so cert= is enough; verify=0 asks
        // clients for no certificate.
        std::string listen = net == NetKind::tls ? "OPENSSL-LISTEN:" + port +
                                                       ",bind=127.0.0.1,reuseaddr,nodelay,cert=" + env.pem + ",verify=0"
                                                 : "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,nodelay";
        argv = {env.socat, "-b65536", listen,
                "OPEN:" + out.com.write_path + ",rdonly!!OPEN:" + out.com.read_path + ",wronly"};
        break;
    }
    case Bridge::ser2net: {
        std::string cfg = out.dir + "/ser2net.yaml";
        FILE* f = std::fopen(cfg.c_str(), "w");
        if (!f) {
            out.error = "cannot write " + cfg;
            return -1;
        }
        // Tuned: no wait per character, 64 KiB buffers, and fan-out.
        std::fprintf(f,
                     "connection: &bench\n"
                     "  accepter: %stcp,127.0.0.1,%s\n"
                     "  connector: serialdev,%s,115200n81,local\n"
                     "  options:\n"
                     "    max-connections: 31\n"
                     "    chardelay: false\n"
                     "    dev-to-net-bufsize: 65536\n"
                     "    net-to-dev-bufsize: 65536\n",
                     net == NetKind::telnet ? "telnet(rfc2217)," : "", port.c_str(), out.com.device.c_str());
        std::fclose(f);
        // -n keeps ser2net in the foreground, so child.pid stays the process that sample_launch()
        // measures.
        argv = {env.ser2net, "-n", "-u", "-c", cfg, "-P", out.dir + "/ser2net.pid"};
        break;
    }
    case Bridge::websockify:
        argv = {env.websockify, "127.0.0.1:" + port, "127.0.0.1:" + std::to_string(out.com.source_port)};
        break;
    case Bridge::mqtt_chain: out.error = "the MQTT chain serves no clients (run_mqtt starts it)"; return -1;
    }
    if (out.child.start(argv, cwd, out.log, env_add) != 0) {
        out.error = out.child.error;
        return -1;
    }
    return 0;
}

// A chain is charged for both of its processes; a helper pid of 0 or less means there is no second
// one.
Usage sample_launch(Launch const& l) {
    Usage u = sample_tree(l.child.pid);
    if (l.helper.pid > 0) {
        Usage h = sample_tree(l.helper.pid);
        u.cpu_s += h.cpu_s;
        u.rss_kib += h.rss_kib;
        u.hwm_kib += h.hwm_kib;
    }
    return u;
}

// Reads at most the last 600 bytes: a log of 1000 bytes is read from offset 400. Line ends and
// escape characters become spaces, so the text fits on one line of a report and cannot drive the
// terminal. A log that cannot be opened gives an empty string.
std::string log_tail(std::string const& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "";
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    long from = size > 600 ? size - 600 : 0;
    std::fseek(f, from, SEEK_SET);
    std::string s(static_cast<std::size_t>(size - from), '\0');
    std::size_t n = std::fread(s.data(), 1, s.size(), f);
    std::fclose(f);
    s.resize(n);
    for (char& c : s) {
        if (c == '\n' || c == '\r' || c == '\033') c = ' ';
    }
    return s;
}
