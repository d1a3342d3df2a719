// The program's entry point and its usage text; the option lines come
// from the option rows.
#include <cstdio>
#include <cwchar>

#include "bridge/g_socket.h"
#include "bridge/options.h"

int help(const char* name) {
    wprintf(L":: Tarvelin\n");
    wprintf(L"-------------------------------------------------------------------------------\n");
    wprintf(L"::usage::\n");
    wprintf(L"\t%s <-l --listen> <-p source port>\n", name);
    wprintf(L"\t%s <host IP> <port>\n", name);
    for (unsigned k = 0; k < G_OPTIONS_COUNT; ++k) {
        if (G_OPTIONS[k].p_usage != nullptr) wprintf(L"\t%s\n", G_OPTIONS[k].p_usage);
    }
    wprintf(L"\n");
    wprintf(L"::example::\n");
    wprintf(L"\t%s -lp 81\n", name);
    wprintf(L"\t%s -lp 81 -r 9600 -f %s\n", name, "/dev/ttyS0");
    wprintf(L"\t%s -lp 81 -r 115200 -f %s\n", name, "/dev/ttyUSB0");
    wprintf(L"\t%s -lp 81 -s 192.168.192.77\n", name);
    wprintf(L"\t%s 192.168.192.1 81 -s 192.168.192.77 -p 81\n", name);
    wprintf(L"\n");
    wprintf(L"::honeypot warning::\n");
    wprintf(L"\tNormally the program accepts connections or connects to some server,\n");
    wprintf(L"\tthen reads the incomming packets, which frees system resources and\n");
    wprintf(L"\tenables normal communication over the network. The --honeypot switch\n");
    wprintf(L"\t-H disables the reading task. This may jam system resources\n");
    wprintf(L"\tand disrupt network communications. Some Wi-Fi cards disconnect,\n");
    wprintf(L"\tif a client in this mode starts receiving data.\n");
    wprintf(L"\n");
    wprintf(L"\n");
    return 0;
}

int main(int argc, char** argv) {
    // The console is often a pipe or a log file: every finished line shows at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fwide(stdout, 1);
    wprintf(L"\033[H\033[J");
    fflush(stdout);
    // 2: the command line was refused; 1: the bridge could not start or
    // serve. systemd and scripts see a failure only by the status.
    int status = 0;
    {
        G_SOCKET bridge(argc, argv);
        if (bridge.b_configured) {
            if (bridge.init() != 0) status = 1;
        } else if (bridge.config_result == CONFIG_VERSION) {
            wprintf(L"Tarvelin %s\n", TARVELIN_VERSION);
        } else {
            help(argv[0] != nullptr ? argv[0] : "");
            if (bridge.config_result == CONFIG_REFUSED) status = 2;
        }
    }
    return status;
}
