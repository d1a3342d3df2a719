/*
 * Keeps the serial line's settings as one record and applies changes of it to the device. Start-up
 * and leaving writers go through the same steps as a client's change: put() hands the driver only
 * what differs, takes over what it accepted, then publishes a packed copy, moves the count on and
 * runs the hooks. The changers bits and the breaker id record whose settings are to be given back,
 * so set() must run before leave_break() or leave() has anything to undo.
 */
#include "core/line_owner.h"

int G_LINE_OWNER::init(const G_LINE& asked, int device_fd, const std::atomic<uint64_t>* state) {
    m_line = asked;
    fd = device_fd;
    presence = state;
    // Only the output lines are not read back: opening a tty raised DTR
    // and RTS, as the record's defaults say.
    const int r = fd >= 0 && !gone() ? g_line_apply(fd, m_line) : 0;
    // Copied after the apply, so leave() later restores what the device accepted, not what was
    // asked for.
    m_start = m_line;
    publish();
    return r;
}

void G_LINE_OWNER::on_line(void (*fn)(void*, const G_LINE&), void* ctx) {
    if (hook_n < HOOKS_MAX) hooks[hook_n++] = {fn, ctx};
}

// Speed in the low 32 bits, then size, parity, stop bits, flow, DTR, RTS, break.
void G_LINE_OWNER::publish() {
    // One atomic word, so a reader outside the turn never mixes two changes. 115200 baud with 8
    // data bits gives 0x80001C200 before the other fields are added.
    const uint64_t w = uint64_t(m_line.baud) | uint64_t(m_line.data_bits & 15) << 32 |
                       uint64_t(m_line.parity & 7) << 36 | uint64_t(m_line.stop & 3) << 39 |
                       uint64_t(m_line.flow & 3) << 41 | uint64_t(m_line.b_dtr) << 43 | uint64_t(m_line.b_rts) << 44 |
                       uint64_t(m_line.b_break) << 45;
    line_word.store(w, std::memory_order_release);
}

G_LINE G_LINE_OWNER::now() const {
    const uint64_t w = line_word.load(std::memory_order_acquire);
    G_LINE l;
    l.baud = uint32_t(w);
    l.data_bits = uint8_t(w >> 32 & 15);
    l.parity = G_PARITY_E(w >> 36 & 7);
    l.stop = G_STOP_E(w >> 39 & 3);
    l.flow = G_FLOW_E(w >> 41 & 3);
    l.b_dtr = (w >> 43 & 1) != 0;
    l.b_rts = (w >> 44 & 1) != 0;
    l.b_break = (w >> 45 & 1) != 0;
    return l;
}

bool G_LINE_OWNER::put(const G_LINE& want, uint8_t purge, bool b_remember) {
    const G_LINE before = m_line;
    // set() passes b_remember false, so with a device descriptor its change goes to the driver
    // even while the device is gone.
    if (fd < 0 || (b_remember && gone())) {
        // A device that is gone gets it when it returns.
        m_line = want;
    } else {
        G_LINE l = m_line;
        l.baud = want.baud;
        l.data_bits = want.data_bits;
        l.parity = want.parity;
        l.stop = want.stop;
        l.flow = want.flow;
        if (!(l == m_line)) {
            // Read back whatever the driver did with it.
            g_line_apply(fd, l);
            m_line.baud = l.baud;
            m_line.data_bits = l.data_bits;
            m_line.parity = l.parity;
            m_line.stop = l.stop;
            m_line.flow = l.flow;
        }
        // Each output is taken over only when its call returned 0, so a refused one keeps its old
        // value here.
        if (want.b_dtr != m_line.b_dtr && g_line_set_dtr(fd, want.b_dtr) == 0) m_line.b_dtr = want.b_dtr;
        if (want.b_rts != m_line.b_rts && g_line_set_rts(fd, want.b_rts) == 0) m_line.b_rts = want.b_rts;
        if (want.b_break != m_line.b_break && g_line_set_break(fd, want.b_break) == 0) m_line.b_break = want.b_break;
        if (purge >= PURGE_RX && purge <= PURGE_BOTH) g_line_purge(fd, G_PURGE_E(purge));
    }
    // A purge alone ends here: it was done, but the line is the same, so no watcher is told.
    if (before == m_line) return false;
    publish();
    line_gen.fetch_add(1, std::memory_order_acq_rel);
    for (unsigned i = 0; i < hook_n; ++i) hooks[i].fn(hooks[i].ctx, m_line);
    return true;
}

G_LINE G_LINE_OWNER::set(const G_LINE& want, uint8_t purge, bool& told, uint32_t who) {
    told = false;
    if (fd < 0) {
        told = !b_fifo_told;
        b_fifo_told = true;
    }
    const G_LINE before = m_line;
    if (!put(want, purge, false)) return m_line;
    // Only a break that really switched changes its holder: asking for one already on does not
    // take it over.
    if (m_line.b_break != before.b_break) breaker.store(m_line.b_break ? int32_t(who) : -1, std::memory_order_release);
    // Break is masked out because breaker tracks it; otherwise a mere break would count as a line
    // change.
    G_LINE a = m_line, b = before;
    a.b_break = b.b_break = false;
    if (!(a == b)) changers.fetch_or(uint64_t(1) << who, std::memory_order_acq_rel);
    return m_line;
}

G_LINE G_LINE_OWNER::leave_break(uint32_t who, bool& b_released) {
    b_released = false;
    int32_t me = int32_t(who);
    if (!breaker.compare_exchange_strong(me, -1, std::memory_order_acq_rel)) return m_line;
    G_LINE want = m_line;
    want.b_break = false;
    b_released = put(want, 0, true);
    return m_line;
}

bool G_LINE_OWNER::leave(uint32_t who, bool keep) {
    const uint64_t bit = uint64_t(1) << who;
    const uint64_t was = changers.fetch_and(~bit, std::memory_order_acq_rel);
    // With bits 1 and 2 set, writer 1 leaving still sees bit 2 and restores nothing; writer 2 then
    // finds itself last and does.
    if ((was & bit) == 0 || (was & ~bit) != 0 || keep) return false;
    // The whole line as start-up had it, but a break another holds.
    G_LINE want = m_start;
    want.b_break = m_line.b_break;
    return put(want, 0, true);
}

void G_LINE_OWNER::forget(uint32_t who) {
    int32_t me = int32_t(who);
    breaker.compare_exchange_strong(me, -1, std::memory_order_acq_rel);
    changers.fetch_and(~(uint64_t(1) << who), std::memory_order_acq_rel);
}

bool G_LINE_OWNER::claim_control(uint32_t who) {
    int32_t nobody = -1;
    // A failed exchange writes the current holder into nobody, so a repeated claim by the holder
    // still succeeds.
    return controller.compare_exchange_strong(nobody, int32_t(who)) || nobody == int32_t(who);
}

void G_LINE_OWNER::release_control(uint32_t who) {
    int32_t me = int32_t(who);
    controller.compare_exchange_strong(me, -1);
}
