// The core's list of the front-ends and services beside the connection
// slots: each one's place among the fan-out ring's readers and its id in
// the COM write turn (also its id among the modem-line watchers). The
// slots come first: ring readers 0..30 are the data slots, turn ids 0..30
// the data slots and 31..61 a WebSocket server's front slots.
#pragma once

#include <cstdint>

struct G_FRONT_END_ID {
    unsigned reader;  // index among the ring's readers
    uint32_t turn;    // id in the COM write turn; G_NO_TURN: it never writes
};

constexpr uint32_t G_NO_TURN = ~0u;
constexpr G_FRONT_END_ID G_ID_LOG{31, G_NO_TURN};  // the session log
constexpr G_FRONT_END_ID G_ID_MQTT{32, 62};        // the MQTT front-end
constexpr G_FRONT_END_ID G_ID_GATEWAY{33, 63};     // the Modbus TCP gateway
// The ring's readers in all.
constexpr unsigned G_ID_READERS = 34;
