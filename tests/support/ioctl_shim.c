/* A stand-in for the modem-line half of a serial driver, loaded with
 * LD_PRELOAD (or linked before libc) in tests: a pty refuses modem-line
 * and break ioctls, so this records every ioctl the program makes and lets
 * the refused ones succeed.
 *
 * TARVELIN_IOCTL_LOG: a file; each call appends one line "NAME ARG\n"
 *   (TIOCMBIS/TIOCMBIC/TIOCMSET: the bits in decimal; TCFLSH: the queue;
 *   TCSETS2: "speed cflag-in-hex"; others: 0, or the request in hex as NAME).
 * TARVELIN_MODEM_FILE: a file whose words CTS, DSR, RI and CD name the
 *   input lines TIOCMGET reports (read at each call); DTR and RTS follow
 *   what the program set last.
 * TARVELIN_TTY_UART: when set, a descriptor keeps the character size and
 *   parity its last TCSETS2 asked for, as a UART would (a pty forces eight
 *   bits, no parity): TCGETS2 on it reads them back. */
#define _GNU_SOURCE
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int output_lines = TIOCM_DTR | TIOCM_RTS;

#define UART_BITS (CSIZE | PARENB | PARODD | CMSPAR)
#define UART_FDS 1024
static tcflag_t uart_cflag[UART_FDS];
static unsigned char uart_set[UART_FDS];

static void record(const char* name, const char* arg) {
    const char* path = getenv("TARVELIN_IOCTL_LOG");
    if (!path || !*path) return;
    char line[128];
    int n = snprintf(line, sizeof line, "%s %s\n", name, arg);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) < 0) {}
    close(fd);
}

static int input_lines(void) {
    const char* path = getenv("TARVELIN_MODEM_FILE");
    if (!path || !*path) return 0;
    char text[256] = {0};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    int bits = 0;
    // Reentrant: several threads of one program may ask at once.
    char* save = NULL;
    for (char* w = strtok_r(text, " \t\r\n,", &save); w; w = strtok_r(NULL, " \t\r\n,", &save)) {
        if (!strcmp(w, "CTS"))
            bits |= TIOCM_CTS;
        else if (!strcmp(w, "DSR"))
            bits |= TIOCM_DSR;
        else if (!strcmp(w, "RI"))
            bits |= TIOCM_RI;
        else if (!strcmp(w, "CD"))
            bits |= TIOCM_CD;
    }
    return bits;
}

static const char* name_of(unsigned long request) {
    switch (request) {
    case TIOCMBIS: return "TIOCMBIS";
    case TIOCMBIC: return "TIOCMBIC";
    case TIOCMSET: return "TIOCMSET";
    case TIOCMGET: return "TIOCMGET";
    case TIOCSBRK: return "TIOCSBRK";
    case TIOCCBRK: return "TIOCCBRK";
    case TCSBRK: return "TCSBRK";
    case TCFLSH: return "TCFLSH";
    case TCSETS2: return "TCSETS2";
    case TCGETS2: return "TCGETS2";
    default: return NULL;
    }
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    static ioctl_fn real;
    if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");

    const char* name = name_of(request);
    char text[64];
    char hex[32];
    if (!name) {
        snprintf(hex, sizeof hex, "0x%lx", request);
        name = hex;
    }
    snprintf(text, sizeof text, "0");
    switch (request) {
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET: {
        int bits = *(const int*)arg;
        snprintf(text, sizeof text, "%d", bits);
        if (request == TIOCMBIS)
            output_lines |= bits & (TIOCM_DTR | TIOCM_RTS);
        else if (request == TIOCMBIC)
            output_lines &= ~(bits & (TIOCM_DTR | TIOCM_RTS));
        else
            output_lines = bits & (TIOCM_DTR | TIOCM_RTS);
        break;
    }
    case TCFLSH: snprintf(text, sizeof text, "%lu", (unsigned long)arg); break;
    case TCSETS2: {
        const struct termios2* t = (const struct termios2*)arg;
        snprintf(text, sizeof text, "%u %x", t->c_ospeed, t->c_cflag);
        break;
    }
    default: break;
    }
    if (request != TCGETS2) record(name, text);

    int r = real(fd, request, arg);
    int saved = errno;
    const int uart = getenv("TARVELIN_TTY_UART") && fd >= 0 && fd < UART_FDS;
    if (uart && r == 0 && request == TCSETS2) {
        uart_cflag[fd] = ((const struct termios2*)arg)->c_cflag & UART_BITS;
        uart_set[fd] = 1;
    }
    if (uart && r == 0 && request == TCGETS2 && uart_set[fd]) {
        struct termios2* t = (struct termios2*)arg;
        t->c_cflag = (t->c_cflag & ~(tcflag_t)UART_BITS) | uart_cflag[fd];
    }
    switch (request) {
    case TIOCMGET:
        if (r < 0 || getenv("TARVELIN_MODEM_FILE")) {
            *(int*)arg = output_lines | input_lines();
            return 0;
        }
        break;
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
    case TIOCSBRK:
    case TIOCCBRK:
        /* What a pty refuses, a serial driver would have done. */
        if (r < 0 && (saved == ENOTTY || saved == EINVAL)) return 0;
        break;
    default: break;
    }
    errno = saved;
    return r;
}
