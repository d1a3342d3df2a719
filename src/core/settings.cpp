/*
 * Turns the transport into socket(2) arguments and settles a scanned settings record in place,
 * filling in an open connection count before checking ranges and gathering the bits to be told.
 */
#include "core/settings.h"

#include <netinet/in.h>
#include <sys/socket.h>

int transport_socket_type(G_TRANSPORT_E t) { return t == TRANSPORT_UDP ? SOCK_DGRAM : SOCK_STREAM; }

int transport_protocol(G_TRANSPORT_E t) { return t == TRANSPORT_UDP ? IPPROTO_UDP : IPPROTO_TCP; }

uint32_t settings_correct(G_SETTINGS& s) {
    uint32_t told = 0;
    if (s.connections == 0) s.connections = s.b_listen ? G_CONNECTIONS_MAX : 1;
    if (s.transport == TRANSPORT_UDP) {
        // One shared socket: no handshake, and a server has one session.
        s.b_websocket = false;
        // Comes before the cap below, so a UDP server asked for 40 connections ends at 1 with
        // nothing told, while a UDP client asked for 40 is cut to 31 and told.
        if (s.b_listen) s.connections = 1;
        if (s.page_size_r == 0) s.page_size_r = G_UDP_PACKET_DEFAULT;
        // No bit is raised for this: 70000 becomes 65507 untold.
        if (s.page_size_r > G_UDP_PAYLOAD_MAX) s.page_size_r = G_UDP_PAYLOAD_MAX;
    }
    if (s.connections > G_CONNECTIONS_MAX) {
        s.connections = G_CONNECTIONS_MAX;
        told |= CORRECTED_CONNECTIONS;
    }
    if (s.c_byte_size < 5 || s.c_byte_size > 8) {
        s.c_byte_size = 8;
        told |= CORRECTED_BYTE_SIZE;
    }
    if (s.c_parity >= 5) {
        s.c_parity = 0;
        told |= CORRECTED_PARITY;
    }
    if (s.c_stop_bits >= 3) {
        s.c_stop_bits = 0;
        told |= CORRECTED_STOP_BITS;
    }
    if (s.b_print_once) s.b_print_packets = true;
    if (s.b_plain_given && s.auth_file == nullptr && s.client_ca_file == nullptr) told |= NOTED_PLAIN_UNUSED;
    if (s.backlog < G_BACKLOG_MIN) {
        s.backlog = G_BACKLOG_MIN;
        told |= CORRECTED_BACKLOG;
    }
    return told;
}
