// One connection as a slot drives it: the transport (plain or TLS), a codec
// picked by kind, the ring reader and the COM input waiting for the COM
// handle. Owned by its slot's thread; nothing here is shared but the
// reader's atomics, which the ring's writers read.
//
// A codec has two halves, each called at one place (a switch on `kind`),
// and a few questions the loop asks of any codec (with_codec):
// - decode (feed): received bytes -> COM payload pieces, answering its own
//   control events (ping, close; telnet commands) by queueing output;
// - encode (pump_out): the raw codec gathers ring records straight into one
//   writev; a framing codec (WebSocket; telnet) is driven by pump_frames,
//   which asks it for the pieces of one frame per record (codec-owned
//   bytes such as a header or an escaped copy, beside or instead of the
//   ring bytes) and for control output between frames.
// A framing codec offers: open_frame(p, n, now) -> bool (false: nothing to
// send for this record), frame_open(), frame_ends_record(), pieces(rec_p,
// iov) -> count (at most 3), sent(n) -> bool (frame complete),
// control_pending(), control_piece(), control_sent(n). Any codec offers
// b_closing, sending(), wait_ms(now), tick(now) and goodbye(now).
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "bridge/first_bytes.h"
#include "bridge/shared.h"
#include "line_control/line_client.h"
#include "telnet/tn_codec.h"
#include "tls/tls.h"
#include "websocket/ws_codec.h"

enum G_CODEC_KIND_E { CODEC_RAW, CODEC_WS, CODEC_TELNET };

// How a data phase ended.
enum G_SERVE_E {
    SERVE_ORDERLY,  // the peer or the service ended it: close in order
    SERVE_CUT,      // it fell behind the stream
    SERVE_FAILED,   // the connection or the COM side failed
    SERVE_LATE,     // the held first bytes are a ClientHello or a request line:
                    // back to classification, the connection still open
};

class G_CONNECTION {
public:
    g_tls_t tls;             // the transport: the socket and any TLS session
    G_WS_CODEC ws;           // the WebSocket codec (kind CODEC_WS)
    G_FANOUT_READER reader;  // the place in the ring
    G_CODEC_KIND_E kind = CODEC_RAW;
    G_PEER_ID peer_id;       // who the client is (server role: set by classification)
    G_CLIENT_STATUS status;  // what /status shows of it; live from its data phase on
    uint32_t source = 0;     // this connection's tag on its own ring records
    int fd_wake = -1;        // ring data for this reader, or the COM write turn came free
    // The first bytes of a server connection while they are not told
    // apart: classification (classify.cpp) sets them up, the data phase
    // holds them at the start of the receive page and feeds `opening`
    // what comes behind them.
    G_FIRST_BYTES opening;
    uint64_t first_held = 0;           // bytes held
    int64_t first_until_ms = 0;        // held bytes still undecided then go to COM as they are
    G_FIRST_E late = FIRST_UNDECIDED;  // the data phase found a ClientHello or request line
    bool late_sent = false;            // ... after the client got bytes of the stream

    G_CONNECTION() = default;
    ~G_CONNECTION();
    G_CONNECTION(const G_CONNECTION&) = delete;
    G_CONNECTION& operator=(const G_CONNECTION&) = delete;

    // Once per slot: its number and role name for the console, the shared
    // state and the receive page (page_size bytes, of which a receive
    // takes at most settings->page_size_r). 0 or the error number.
    int init(uint32_t slot_id, const G_SETTINGS* settings, G_SHARED* shared, char* page, uint64_t page_size);

    // The data phase, until it ended: received bytes (first: already
    // received) go to the COM side and into the ring, the stream from the
    // ring goes to the client. Held first bytes (first_held) are told
    // apart first: SERVE_LATE leaves them at the start of the page.
    G_SERVE_E serve(char* first, uint64_t first_n);

    // The write right (--write): joined at the start of every data phase
    // (a join after a late classification keeps the place), left once
    // when the client is gone, with the line of the client that writes
    // now and the count of what was dropped.
    void join_write_right();
    void leave_write_right();
    // What the connection leaves of the line when it has ended, in its
    // write turn: a break it set is released, and when it was the last
    // one that changed the line the start-up line is put back (not with
    // --keep-line); each with its console line.
    void leave_line();
    // Whether this client's bytes go to COM and the others now; a viewer's
    // are dropped and counted.
    bool may_write() const { return sh->write_right.may_write(id); }
    // Whether its role lets it change the line (RFC 2217, /control): never
    // a viewer; --control decides among those that may (the line client).
    // The /control socket writes no stream: its page's data socket decides
    // when it is known (paired), else its role and --write.
    bool may_control() const;
    // The web console's mark of its page (a query of both its sockets),
    // which pairs the /control socket with the page's data socket.
    char page_mark[G_CLIENT_STATUS::PAGE_MAX + 1] = {};
    int32_t paired = -1;  // the /control socket: its page's data slot, -1 not known
    // The web console's line-control socket (a WebSocket upgrade at
    // /control, control_conn.cpp): no stream; JSON messages both ways,
    // the line and the modem lines on open and on every change, requests
    // under --control as a telnet client's. Classification sets
    // b_control_socket; the slot then serves it here.
    bool b_control_socket = false;
    G_SERVE_E serve_control(char* first, uint64_t first_n);

    // Pieces the datagram server uses around its own loop.
    int take_input(char* p, uint64_t n);
    int feed();
    // Also telnet input held while its answers wait to go out.
    bool com_waiting() const { return com_n > 0 || b_command || (in_n > 0 && kind == CODEC_TELNET); }
    // A server connection whose stream begins with IAC is a telnet client.
    static bool telnet_start(const char* p, uint64_t n) { return n > 0 && static_cast<unsigned char>(p[0]) == 0xFF; }
    // The COM handle to poll for POLLOUT while this connection holds the
    // write turn; -1 otherwise.
    int com_poll_fd() const;
    // COM input that will not be written: dropped (with one line when
    // b_report and there is some), the turn given back.
    void abandon_com(bool b_report);
    void drain_wake();
    // One try at a close frame on a connection that ends anyway.
    void try_close(uint16_t code);

private:
    uint32_t id = 0;
    const G_SETTINGS* cfg = nullptr;
    G_SHARED* sh = nullptr;
    char* page = nullptr;        // the slot's receive page
    uint64_t page_size = 0;      // its bytes
    uint32_t rec_off = 0;        // bytes of the current record already sent (or not history)
    bool b_blocked = false;      // the socket took no more: wait for POLLOUT
    int64_t drain_until_ms = 0;  // the service ends: what is queued goes out until then
    // COM input waiting for the COM handle: the rest of the payload being
    // written, and the received bytes not yet decoded behind it.
    const char* com_p = nullptr;
    uint64_t com_n = 0;
    char* in_p = nullptr;
    uint64_t in_n = 0;
    // Input of a viewer, dropped since the client came.
    uint64_t dropped = 0;
    // Telnet: the stream's first byte is still to be seen (server role);
    // a line command waiting for the write turn; the modem and line
    // counts last reported.
    bool b_fresh = false;
    bool b_command = false;
    G_TN_PIECE command{};
    bool b_watching = false;
    // Suspended by its client at this position plus one (0: not), since then.
    uint64_t suspend_at = 0;
    int64_t suspend_since_ms = 0;
    bool b_modem_sent = false;
    uint32_t modem_seen = 0;
    // Telnet with --history: the stream waits until the client purged
    // both buffers (G_PURGE_E bits seen) or until then.
    bool b_hist_hold = false;
    uint8_t hist_purged = 0;
    int64_t hist_hold_until_ms = 0;
    bool history_held();

    bool behind() const { return reader.lapped.load(); }
    const char* role() const;
    int send_failed(int64_t r);
    int pump_out();
    int pump_ring();
    int pump_stream();
    template <class CODEC>
    int pump_frames(CODEC& codec);
    template <class CODEC>
    int send_control(CODEC& codec);
    template <class F>
    void with_codec(F&& f);
    bool codec_sending();
    bool codec_closing();
    bool codec_paused();
    void note_full();
    void note_suspended(int64_t now);
    bool proof_due() const;
    int make_room(uint64_t n);
    void deliver(char* p, uint64_t n);
    void drop(const char* p, uint64_t n);
    int write_com();
    void start_telnet();
    int run_command();
    // This connection as the line client sees it, and that client.
    G_LINE_ASKER line_asker() const { return {id, named_slot(), role(), may_control()}; }
    G_LINE_CLIENT line_client() const { return G_LINE_CLIENT(sh->com, cfg->control, &sh->b_print_was_active); }
    void notice_modem();
    // The control socket's session (control_conn.cpp).
    struct control_session;
    int control_input(control_session& cs, char* p, uint64_t n);
    int control_request(control_session& cs);
    bool control_next_message(control_session& cs);
    void control_device(control_session& cs);
    void writer_name(bool b_rw, char (&out)[G_ADDR_TEXT_SIZE]) const;
    int control_send(control_session& cs);
    int release_first();
    int32_t page_slot() const;
    uint32_t named_slot() const { return paired >= 0 ? uint32_t(paired) : id; }
    void publish_status();

public:
    // Last, as its escape buffer (16 KiB) is touched by a telnet client
    // only: the fields every slot touches then share few pages.
    G_TN_CODEC tn;  // the telnet codec (kind CODEC_TELNET)
};
