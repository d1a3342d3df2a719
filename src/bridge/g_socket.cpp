// The objects every slot shares, built before main in this order and
// destroyed after it in the reverse order, and the slot record itself.
#include "bridge/g_socket.h"

#include <cstring>

// Gives the static members of G_SO_TASK their storage and start values, and keeps an IPv4 address
// with its port in one atomic word. As store and load each touch that word once, a reader gets the
// port and address of the same store without a lock.
g_pipe G_SO_TASK::h_pipe;
g_event G_SO_TASK::e_thread_c;
g_thread G_SO_TASK::h_thread_c;
g_event G_SO_TASK::e_thread_p;
g_thread G_SO_TASK::h_thread_p;

// -1 means no socket yet, as 0 is a valid descriptor.
std::atomic<int> G_SO_TASK::so_listen{-1};
bool G_SO_TASK::b_echo = true;
char* G_SO_TASK::pCOM = nullptr;
int32_t G_SO_TASK::ref_count = 0;
G_SO_TASK* G_SO_TASK::tasks = nullptr;
G_SO_ADDR G_SO_TASK::addr_listen;
socklen_t G_SO_TASK::addr_listen_size = 0;
bool G_SO_TASK::b_websocket = false;
bool G_SO_TASK::b_datagram_client = false;
bool G_SO_TASK::b_listen = false;
uint64_t G_SO_TASK::page_size_r = 0;
uint64_t G_SO_TASK::page_size_w = 0;
uint64_t G_SO_TASK::stack_size = 0;
uint16_t G_SO_TASK::w_connections = 0;
bool G_SO_TASK::b_print_connections = false;
bool G_SO_TASK::b_print_once = false;
std::atomic<bool> G_SO_TASK::b_print_packets{false};
bool G_SO_TASK::b_verbose = false;
std::atomic<int32_t> G_SO_TASK::task_count{0};
std::atomic<bool> G_SO_TASK::b_stop{false};
std::atomic<bool> G_SO_TASK::b_print_was_active{false};
std::atomic<bool> G_SO_TASK::b_pipe_closed{false};
pthread_mutex_t G_SO_TASK::pipe_write_lock = PTHREAD_MUTEX_INITIALIZER;
int G_SO_TASK::fd_wake_c = -1;
int G_SO_TASK::fd_ready_c = -1;
std::atomic<bool> G_SO_TASK::b_exit_c{false};

G_SO_ADDR::G_SO_ADDR() : packed(0) {}

void G_SO_ADDR::store(const sockaddr_in& addr) {
    packed.store((uint64_t(addr.sin_port) << 32) | uint64_t(addr.sin_addr.s_addr));
}

sockaddr_in G_SO_ADDR::load() const {
    uint64_t v = packed.load();
    sockaddr_in addr;
    // Also zeroes the padding in sin_zero, which no line below sets.
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = static_cast<in_port_t>(v >> 32);
    addr.sin_addr.s_addr = static_cast<in_addr_t>(v & 0xFFFFFFFFu);
    return addr;
}
