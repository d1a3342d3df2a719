#include "endpoints/com.h"

// The kernel's own terminal records, for rates without a B constant;
// <termios.h> must not be included next to it.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <cerrno>
#include <ctime>
#include <cwchar>

namespace {

struct baud_code {
    unsigned int rate;  // bits per second
    unsigned int code;  // its B constant
};

// Every rate with a B constant; all others are set through BOTHER.
constexpr baud_code BAUD_CODES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

unsigned int g_com_value_baud(unsigned int baud) {
    for (baud_code const& b : BAUD_CODES)
        if (b.rate == baud) return b.code;
    return BOTHER;
}

unsigned int g_com_rate_of_code(unsigned int code) {
    for (baud_code const& b : BAUD_CODES)
        if (b.code == code) return b.rate;
    return 0;
}

unsigned int g_com_value_bite_size(unsigned char byte_size) {
    switch (byte_size) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

void g_com_line_settings(termios2& t, unsigned int baud, unsigned char byte_size, unsigned char parity,
                         unsigned char stop_bits) {
    // Both speeds, input as well: an input code of 0 would mean "same as
    // output" only for B constants, not for BOTHER.
    unsigned int code = g_com_value_baud(baud);
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= code | (code << IBSHIFT);
    t.c_ospeed = baud;
    t.c_ispeed = baud;

    // What cfmakeraw does, on the kernel's record.
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    t.c_cflag |= CS8;

    // No translation and no software flow control; only the parity
    // handling flags keep the state the raw mode left.
    t.c_iflag &= (tcflag_t)(IGNPAR | INPCK | IMAXBEL | IUTF8);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    t.c_cflag |= g_com_value_bite_size(byte_size) | CREAD | CLOCAL;

    switch (parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;           // odd
    case 2: t.c_cflag |= PARENB; break;                    // even
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;  // mark
    case 4: t.c_cflag |= PARENB | CMSPAR; break;           // space
    default: break;                                        // none
    }
    // One and a half is CSTOPB too: a UART sends 1.5 stop bits with 5 data
    // bits and 2 with more.
    if (stop_bits == 1 || stop_bits == 2) t.c_cflag |= CSTOPB;

    // A read returns as soon as one byte is there, with no inter-byte timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int g_com::open_com(char const* name) {
    if (b_open) return -1;
    // Never the controlling terminal: as a service's first tty it would
    // otherwise bring a SIGHUP that kills the bridge when the adapter goes.
    open(name, O_RDWR | O_NOCTTY, 0, 0, 0xFFFF);
    return b_open ? 0 : -1;
}
