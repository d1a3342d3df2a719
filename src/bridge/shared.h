// What every slot and connection of the bridge shares: the settings,
// written once before any thread starts, and the state owned by the bridge
// (stop token, COM side, ring, session log, counters).
#pragma once

#include <atomic>
#include <cstdint>

#include "access/access.h"
#include "access/auth.h"
#include "access/write_right.h"
#include "core/com_side.h"
#include "core/fanout.h"
#include "core/settings.h"
#include "core/stop.h"
#include "http/status_msg.h"
#include "modbus/gateway.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_options.h"
#include "observe/log_reader.h"
#include "observe/status.h"

class G_SO_TASK;

// The state every slot shares, owned by the bridge.
struct G_SHARED {
    G_STOP stop;  // the end of the service (before com: it refers to it)
    G_COM_SIDE com{stop};
    G_FANOUT fan;
    G_LOG_READER log;                             // the --log session log (idle without it)
    G_MQTT mqtt;                                  // the --mqtt front-end (idle without it)
    std::atomic<int> so_listen{-1};               // listening TCP socket or the bound UDP socket
    std::atomic<int32_t> task_count{0};           // connections in service: the -c pool's places taken (masters too)
    std::atomic<bool> b_print_was_active{false};  // a SYN line is open (no line end yet)
    std::atomic<bool> b_print_packets{false};     // print received packets on standard error
    std::atomic<uint32_t> next_source{1};         // tags of connections' own records in the ring
    G_AUTH auth;                                  // the --auth users in force
    G_WRITE_RIGHT write_right;                    // who may write now (--write)
    // For /status: when the bridge started (monotonic) and each slot's
    // connection, set before the threads start.
    int64_t started_ms = 0;
    const G_CLIENT_STATUS* clients[G_STATUS_CLIENTS_MAX] = {};
    const G_MODBUS_GATEWAY* gateway = nullptr;  // --modbus-tcp, for /status
    // A WebSocket server's front: its slots accept and classify every
    // connection, answer the web console's own requests and hand each data
    // client on to one of these data slots; set before the threads start.
    G_SO_TASK* data_slots[G_STATUS_CLIENTS_MAX] = {};
    int fd_slot_free = -1;                    // eventfd (semaphore): a data slot waits for a client
    std::atomic<int32_t> control_sockets{0};  // /control sockets the front holds
    std::atomic<uint32_t> clients_gen{0};     // counts changes of the client list (pages are told)
    // With the gateway, whose masters take places of the pool too: a slot
    // that waits for a place sleeps on fd_place_free, the gateway on
    // fd_gateway_wake; set before the threads start.
    int fd_place_free = -1;
    int fd_gateway_wake = -1;
    // A place came free: one waiter of each kind is told.
    void place_freed() const;
    // The pool (`connections` places) is full for one more.
    bool pool_full(uint32_t connections) const { return task_count.load() >= int32_t(connections); }
};

// The /status JSON of the bridge now into out[0..room): the length, or
// -ENOSPC / -EINVAL as status_format gives them (status_collect.cpp).
int status_collect(const G_SHARED& sh, char* out, uint64_t room);
