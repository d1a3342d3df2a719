// The program's entry point and its usage text.
#include <cstdio>
#include <cwchar>

#include "bridge/g_socket.h"

int help(const char* name) {
    wprintf(L":: Tarvelin\n");
    wprintf(L"-------------------------------------------------------------------------------\n");
    wprintf(L"::usage::\n");
    wprintf(L"\t%s <-l --listen> <-p source port>\n", name);
    wprintf(L"\t%s <host IP> <port>\n", name);
    wprintf(L"\t[-s source IP]\n");
    wprintf(L"\t[-p source port]\n");
    wprintf(L"\t[-c %u connections]\n", 31u);
    wprintf(L"\t[-P --print network packets] [-O --once  print only the first packet]\n");
    wprintf(L"\t[-v --verbose]       [-q --quiet  connect silently, no echo, no print]\n");
    wprintf(L"\t[-L 1472|-L 65112  packet length]\n");
    wprintf(L"\t[-u -udp]\n");
    wprintf(L"\t[-w --websocket  send as text if detected, fallback to binary]\n");
    wprintf(L"\t[-a --text     WebSocket]\n");
    wprintf(L"\t[-b --binary   WebSocket]\n");
    wprintf(L"\t[-e --echo     bytes from COM port (default)]\n");
    wprintf(L"\t[-E --no-echo  bytes from COM port]\n");
    wprintf(L"\t[-t --tls]\n");
    wprintf(L"\t[-F --forward data between clients (default)]\n");
    wprintf(L"\t[-N --no-forward  data between clients]\n");
    wprintf(L"\t[--backlog %u  bytes a client may fall behind before it is cut off]\n", 4194304u);
    wprintf(L"\t[--origin scheme://host[:port],...|*  other browser origins allowed]\n");
    wprintf(L"\t[-H --honeypot]\n");
    wprintf(L"\t[-T --test]  print data from COM port without opening a network socket\n");
    wprintf(L"\t[-f %s|-f %s|-f %s]\n", "ttyS0", "/dev/ttyS0", "/dev/ttyUSB0");
    wprintf(L"\t[-i pipe|\\\\.\\pipe\\name]  -i open existing pipe, use -I to create\n");
    wprintf(L"\t[-r %u  baud rate]\n", 115200u);
    wprintf(L"\t[-B %u] 5-8: byte size --5bits --6bits --7bits --8-bits\n", 8u);
    wprintf(L"\t[-Y %u] 0: --no-parity,    1: --odd-parity, 2: --even-parity\n\t       3: --mark-parity,  4: --space-parity\n", 0u);
    wprintf(L"\t[-S %u] 0: --one-stop bit, 1: --one5-stop 1.5 stop bits, 2: --two-stop\n", 0u);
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
    {
        G_SOCKET bridge(argc, argv);
        if (bridge.b_configured) {
            bridge.init();
        } else {
            help(argv[0] != nullptr ? argv[0] : "");
        }
    }
    return 0;
}
