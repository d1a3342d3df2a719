// The bridge object: the settings, the slots of the byte-stream
// server (server/slot.h), the gateway and the announcer, started and
// stopped by main.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "announce/announcer.h"
#include "bridge/shared.h"
#include "modbus/gateway.h"
#include "runtime/mem.h"
#include "server/slot.h"

// The gateway's masters have write right bits of their own, after the slots'.
static_assert(G_WRITE_RIGHT::MASTER_SEAT + G_MODBUS_GATEWAY::MASTERS_MAX <= G_WRITE_RIGHT::SEATS_MAX,
              "a write right bit per master");
// The front-ends' turn ids come after the front slots', each its own.
static_assert(G_ID_MQTT.turn == G_SO_TASK_MAX + G_FRONT_MAX && G_ID_GATEWAY.turn > G_ID_MQTT.turn &&
                  G_ID_GATEWAY.turn < 64,
              "a COM turn bit for each front-end, nobody else's");

// What config made of a command line.
enum G_CONFIG_E : int {
    CONFIG_START = 0,     // the bridge can start
    CONFIG_USAGE = -1,    // incomplete, or --help: the usage text
    CONFIG_REFUSED = -2,  // refused with its line: the usage text, and a failure
    CONFIG_VERSION = -3,  // --version
};

// The bridge object: the settings it was started with, the slots, the
// page block and the socket addresses.
class G_SOCKET {
public:
    G_SETTINGS settings;             // the one record: the command line, then what start-up settled
    G_MEM mem;                       // the one block holding every page
    G_SHARED shared;                 // what the slots share
    G_SO_TASK tasks[G_SO_TASK_MAX];  // the slots, numbered in array order
    G_MODBUS_GATEWAY gateway;        // --modbus-tcp; idle without it
    G_SO_TASK front[G_FRONT_MAX];    // a WebSocket server's front, numbered after them
    unsigned front_n = 0;            // front slots in use
    G_ANNOUNCER announcer;           // DNS-SD, with --announce
    bool b_configured;               // config accepted the command line
    G_CONFIG_E config_result;        // what config made of it
    bool b_started = false;          // start got through every step (test mode: its loop ended)
    sockaddr_storage addr_local;     // local address to bind
    sockaddr_storage addr_remote;    // server address to connect to

    G_SOCKET(int argc, char** argv);
    ~G_SOCKET();
    G_SOCKET(const G_SOCKET&) = delete;
    G_SOCKET& operator=(const G_SOCKET&) = delete;

    G_CONFIG_E config(int argc, char** argv);
    // The three steps. start: the COM side, the pages and every thread (a
    // failure to start a thread is reported, and the process exits with
    // its status once the others are stopped); init: the network side
    // until the service ends, 0 or -1 when the bridge could not start or
    // serve (its report printed); stop: the stop token, every thread joined,
    // then everything released. Each runs on the main thread.
    void start();
    int init();
    void stop();
    int start_server();
    int start_client();
    G_SO_TASK* get_free_server();

private:
    void start_tls();
    void test_loop();
    int set_socket_options(int so);
    int bind_server(int& so);
    int start_mqtt();
};

// Prints the usage text with the program name; 0.
int help(const char* name);
