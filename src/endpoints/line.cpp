/*
 * Translates a line record to and from the kernel's terminal settings and carries it to a
 * descriptor. The two translating functions touch no device; the others are short ioctl sequences
 * that report failure as a negative errno. Applying a record runs through both translations:
 * current settings are fetched, the record is laid over them and written, and the result is read
 * back into the caller's record. Nothing is remembered between calls.
 */
#include "endpoints/line.h"

// The kernel's own terminal records; <termios.h> must not be included next to it.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

#include "endpoints/com.h"

namespace {

int ioctl_retry(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
}

// TIOCMBIS and TIOCMBIC take a pointer to a mask, so the by-value parameter doubles as the int
// passed. Modem lines outside the mask keep their state.
int modem_bit(int fd, unsigned long request, int bit) { return ioctl_retry(fd, request, &bit); }

}  // namespace

const char* const G_PARITY_NAMES[5] = {"none", "odd", "even", "mark", "space"};
const char* const G_STOP_NAMES[3] = {"1", "1.5", "2"};
const char* const G_FLOW_NAMES[3] = {"none", "xonxoff", "hardware"};

void g_line_format(const G_LINE& line, char* out, uint32_t room) {
    static const char parity[] = {'N', 'O', 'E', 'M', 'S'};
    snprintf(out, room, "%u %u%c%s", unsigned(line.baud), unsigned(line.data_bits),
             parity[line.parity < 5 ? line.parity : 0], g_line_name(G_STOP_NAMES, line.stop));
}

void g_line_to_termios(const G_LINE& line, termios2& t) {
    g_com_line_settings(t, line.baud, line.data_bits, line.parity, line.stop);
    switch (line.flow) {
    case FLOW_XONXOFF:
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
        break;
    case FLOW_HARDWARE: t.c_cflag |= CRTSCTS; break;
    default: break;
    }
}

void g_line_from_termios(const termios2& t, G_LINE& line) {
    unsigned int code = t.c_cflag & CBAUD;
    // BOTHER marks a rate held as a plain number in c_ospeed; with another code the rate has to be
    // looked up.
    line.baud = code == BOTHER ? t.c_ospeed : g_com_rate_of_code(code);

    switch (t.c_cflag & CSIZE) {
    case CS5: line.data_bits = 5; break;
    case CS6: line.data_bits = 6; break;
    case CS7: line.data_bits = 7; break;
    default: line.data_bits = 8; break;
    }

    if (!(t.c_cflag & PARENB))
        line.parity = PARITY_NONE;
    else if (t.c_cflag & CMSPAR)
        line.parity = (t.c_cflag & PARODD) ? PARITY_MARK : PARITY_SPACE;
    else
        line.parity = (t.c_cflag & PARODD) ? PARITY_ODD : PARITY_EVEN;

    // One flag stands for both 1.5 and 2 stop bits, so data_bits must already be decoded here:
    // CSTOPB with CS5 reads as 1.5, with CS8 as 2.
    if (!(t.c_cflag & CSTOPB))
        line.stop = STOP_1;
    else
        line.stop = line.data_bits == 5 ? STOP_1_5 : STOP_2;

    // Hardware flow control wins if both kinds are on. IXON or IXOFF alone is enough to read as
    // xonxoff.
    if (t.c_cflag & CRTSCTS)
        line.flow = FLOW_HARDWARE;
    else if (t.c_iflag & (IXON | IXOFF))
        line.flow = FLOW_XONXOFF;
    else
        line.flow = FLOW_NONE;
}

int g_line_read(int fd, G_LINE& line) {
    termios2 t{};
    int r = ioctl_retry(fd, TCGETS2, &t);
    if (r == 0) g_line_from_termios(t, line);
    return r;
}

int g_line_apply(int fd, G_LINE& line) {
    termios2 t{};
    int r = ioctl_retry(fd, TCGETS2, &t);
    if (r != 0) return r;
    g_line_to_termios(line, t);
    r = ioctl_retry(fd, TCSETS2, &t);
    // Read back even after a refusal: the answer is what is in effect.
    int back = g_line_read(fd, line);
    // The refusal of the write outranks the outcome of the read-back, so a caller can get an error
    // and still find line changed to the settings in effect.
    return r != 0 ? r : back;
}

int g_line_set_dtr(int fd, bool on) { return modem_bit(fd, on ? TIOCMBIS : TIOCMBIC, TIOCM_DTR); }

int g_line_set_rts(int fd, bool on) { return modem_bit(fd, on ? TIOCMBIS : TIOCMBIC, TIOCM_RTS); }

int g_line_set_break(int fd, bool on) { return ioctl_retry(fd, on ? TIOCSBRK : TIOCCBRK, nullptr); }

int g_line_purge(int fd, G_PURGE_E which) {
    // The device's receive buffer is what arrived from the line (TCIFLUSH),
    // its transmit buffer what waits to go out (TCOFLUSH).
    unsigned long queue = which == PURGE_RX ? TCIFLUSH : which == PURGE_TX ? TCOFLUSH : TCIOFLUSH;
    // TCFLSH takes the queue selector itself as its argument, not a pointer to it, hence a retry
    // loop of its own.
    do {
        if (::ioctl(fd, TCFLSH, queue) == 0) return 0;
    } while (errno == EINTR);
    return -errno;
}

int g_line_modem(int fd) {
    int bits = 0;
    int r = ioctl_retry(fd, TIOCMGET, &bits);
    if (r != 0) return r;
    // The kernel's bit positions differ from G_MODEM_E, so each bit is mapped singly: CTS and CD
    // together give 0x90. The result is never negative, which keeps it apart from an error.
    int out = 0;
    if (bits & TIOCM_CTS) out |= MODEM_CTS;
    if (bits & TIOCM_DSR) out |= MODEM_DSR;
    if (bits & TIOCM_RI) out |= MODEM_RI;
    if (bits & TIOCM_CD) out |= MODEM_CD;
    return out;
}
