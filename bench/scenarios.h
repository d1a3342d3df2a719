#pragma once
// The measured scenarios: one run of one case on one bridge, and the
// limits of the machine without any bridge.

#include "bridges.h"
#include "pattern.h"
#include "smaps.h"

#include <cstdint>
#include <string>

enum class Flow {
    com_to_net,    // the COM side writes, every client reads (S1, S2, S5, S6)
    net_to_com,    // client 0 writes, the COM side reads (S3)
    round_trip,    // 16-byte messages, echoed on the COM side (S4)
    memory,        // RSS idle, with many clients, and before and after a long transfer (M)
    one_then_all,  // COM -> one client, then COM -> all clients: the fan-out's gain (S2-8 tls, S2-8 ws)
    stall,         // COM -> clients-1 readers, then the same with one more client that never reads (S7)
    churn,  // COM -> clients-1 readers alone, beside a client that reconnects and never reads, alone again (S7 churn)
    mqtt,   // COM -> one local mosquitto -> clients mosquitto_sub
};

struct Case {
    std::string id;  // row name in the table
    Flow flow = Flow::com_to_net;
    Medium medium = Medium::fifo;
    NetKind net = NetKind::tcp;
    int clients = 1;
    std::uint64_t bytes = 0;        // per client
    int messages = 0;               // round trips
    bool forward = true;            // tarvelin's client-to-client forwarding
    bool allocs = false;            // count the bridge's heap allocations (A)
    bool aes_only = false;          // TLS clients offer AES-256-GCM only: the same suite on every bridge
    std::uint64_t base_bytes = 0;   // one_then_all: what the lone client gets first
    bool rss_headline = false;      // the bridge's peak RSS is the value of the row (M load)
    Stream stream = Stream::plain;  // what the COM side sends
    std::string series;             // client-count sweep this case is a point of, for the charts; empty if none
};

struct Result {
    bool ok = false;
    bool na = false;  // the bridge cannot do this case (yet): no figure, and no fault
    std::string error;
    double mbps = 0;       // MB/s (10^6 bytes): aggregate over all clients
    double slow_mbps = 0;  // MB/s of the slowest client
    double rtt_med_us = 0, rtt_p99_us = 0;
    double cpu_s_per_gib = 0;  // bridge CPU per GiB delivered
    double hwm_mib = 0;        // bridge peak RSS
    double rss_idle_mib = 0, rss_clients_mib = 0, rss_warm_mib = 0, rss_end_mib = 0;
    MemParts mem_idle, mem_clients;  // M: where the resident pages are, idle and with the clients
    double allocs_per_mib = -1;      // steady state; -1 when not counted
    double seconds = 0;              // wall time of the run
    std::string cipher;              // TLS suite that client 0 got, for the report
    // one_then_all, stall and churn: the reference phase of the same run (one
    // client alone; the readers without the stalled one) and mbps / it.
    double base_mbps = 0, ratio = 0;
    bool timed_out = false;  // stall: the readers did not finish in the time allowed
    bool cut = false;        // stall: the bridge closed the stalled client
    bool cut_line = false;   // stall: and said so on its output ("fell behind")
    double stalled_mib = 0;  // stall: the clean prefix the stalled client got
    double cut_ms = -1;      // stall: when the bridge said it cut it, from the start of the transfer
    int churned = 0;         // churn: connections the non-reader made during the transfer
    double delivered = 0;    // mqtt: share of the stream the slowest subscriber got (the bridge drops, never waits)
};

Result run_case(Env& env, Bridge b, Case const& c);

enum class Raw { fifo, pty, tcp, tls, rtt, modbus_rtu, modbus_gateway };
Result run_raw(Env& env, Raw kind, std::uint64_t bytes, int messages);
// A read of 10 registers from pymodbus's RTU server on a pty at 115200,
// by a master on the pty, or through the gateway (modbus.cpp).
Result run_modbus(Env& env, bool gateway, int messages);
