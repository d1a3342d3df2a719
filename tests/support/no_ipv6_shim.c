/* A system without IPv6, for one spawned program (LD_PRELOAD): socket()
 * refuses AF_INET6 with EAFNOSUPPORT, as a kernel without IPv6 does; every
 * other family goes to the real call. Built without sanitizers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int) = 0;
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (real == 0) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
