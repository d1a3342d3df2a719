#pragma once
// How each bridge is started for a run: tarvelin and the peers it is
// compared with, all listening on 127.0.0.1 only.

#include "com_side.h"
#include "conn.h"
#include "proc.h"

#include <string>

// socat_websockify: the chain a user builds for a FIFO without tarvelin,
// socat from the FIFO pair to a TCP port and websockify in front of that.
// mqtt_chain: socat from the FIFO into mosquitto_pub -l, one message a line.
enum class Bridge { tarvelin, socat, ser2net, websockify, socat_websockify, mqtt_chain };
// What carries the COM side's bytes.
enum class Medium { fifo, pty };

char const* bridge_name(Bridge b);

// Paths and shared state of the whole benchmark.
struct Env {
    std::string tarvelin, socat, ser2net, websockify;  // programs
    std::string alloc_lib;                             // the preload library that counts allocations
    std::string work;                                  // our temporary directory
    std::string plain_dir;                             // tarvelin's working directory without a certificate
    std::string tls_dir;                               // tarvelin's working directory with "brantlow.pem"
    std::string pem;                                   // that certificate and key
    SSL_CTX* client_ctx = nullptr;                     // offers what OpenSSL offers by default
    SSL_CTX* client_ctx_aes = nullptr;                 // offers TLS_AES_256_GCM_SHA384 only
    SSL_CTX* server_ctx = nullptr;
    double deadline = 0;  // no run starts after this (monotonic seconds)
    int run_no = 0;       // numbers the per-run directories
};

// One started bridge with the generator's end of its COM side.
struct Launch {
    Child child;
    Child helper;  // second process of a chain (socat behind websockify), else none
    ComSide com;
    int port = -1;           // where clients connect
    std::string dir;         // per-run directory (FIFOs, logs, config)
    std::string log;         // the bridge's standard output and error
    std::string alloc_file;  // counters when allocations are counted, else empty
    std::string error;
};

// Starts bridge b for clients of kind net. forward: tarvelin's client to
// client forwarding; count_allocs: preload the counter. 0 on success.
int launch(Env& env, Bridge b, Medium m, NetKind net, bool forward, bool count_allocs, Launch& out);
// CPU and memory of everything the launch started.
Usage sample_launch(Launch const& l);
// The last lines of the bridge's log, for error reports.
std::string log_tail(std::string const& path);
