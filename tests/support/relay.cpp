/*
 * Relays TCP connections in one thread built around poll. Each round connects the links whose
 * delay has passed, polls, accepts at most one client, then serves both directions of the links it
 * polled. Data read is queued with a due time and sent in order once that time has come. While the
 * thread runs it alone touches the links; stopping sets an atomic flag, joins the thread and only
 * then closes what is left.
 */
#include "support/relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvelin_test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool delay_relay::start(int target_port, int delay_ms) {
    if (thread_.joinable()) return false;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return false;
    // Port 0 lets the kernel pick a free port; getsockname writes the chosen number back into `a`.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    target_port_ = target_port;
    delay_ = std::chrono::milliseconds(delay_ms);
    stop_ = false;
    thread_ = std::thread(&delay_relay::run, this);
    return true;
}

void delay_relay::stop() {
    // The thread looks at the flag once per round, and its poll sleeps for about 50 ms at most, so
    // the join need not wait for traffic.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (link& l : links_) close_link(l);
    links_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

void delay_relay::accept_one() {
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    no_delay(c);
    link l;
    l.up.from = c;
    l.down.to = c;
    l.connect_due = clock_type::now() + delay_;
    links_.push_back(std::move(l));
}

void delay_relay::connect_target(link& l) {
    // Left blocking until connected, so that the outcome is known when connect returns; only then
    // does it become non-blocking like the client's side.
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_port_);
    if (t < 0 || connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (t >= 0) close(t);
        close_link(l);
        return;
    }
    fcntl(t, F_SETFL, fcntl(t, F_GETFL) | O_NONBLOCK);
    no_delay(t);
    l.up.to = t;
    l.down.from = t;
}

void delay_relay::read_side(direction& d, link& l) {
    char buf[65536];
    long r = recv(d.from, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r < 0) {
        close_link(l);  // a reset: both ways end at once
        return;
    }
    // When recv returns 0 the piece is empty, so the end of the stream queues behind the data and
    // is delayed like it.
    d.queue.push_back(piece{clock_type::now() + delay_, std::string(buf, size_t(r))});
    if (r == 0) d.read_end = true;
}

void delay_relay::write_side(direction& d, link& l) {
    if (d.to < 0) return;  // the target is not reached yet
    while (!d.queue.empty() && d.queue.front().due <= clock_type::now()) {
        piece& p = d.queue.front();
        if (p.bytes.empty()) {
            // Ends only this direction; the other one may still carry data, as after a client that
            // has sent its request and half-closed.
            shutdown(d.to, SHUT_WR);
            d.write_end = true;
            d.queue.pop_front();
            continue;
        }
        long w = send(d.to, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (w < 0) {
            close_link(l);
            return;
        }
        // After a partial send the rest stays at the front with its old due time: if 100 of 300
        // bytes went out, the next round goes on with the other 200.
        p.bytes.erase(0, size_t(w));
        if (!p.bytes.empty()) return;
        d.queue.pop_front();
    }
}

void delay_relay::close_link(link& l) {
    if (l.dead) return;
    l.dead = true;
    // Each socket stands in both directions, so closing the two of `up` covers `down` as well.
    // `dead` keeps a second call from closing numbers that may have been reused.
    close(l.up.from);
    if (l.up.to >= 0) close(l.up.to);
}

int delay_relay::poll_timeout() const {
    auto next = clock_type::now() + std::chrono::milliseconds(50);
    for (const link& l : links_) {
        if (!l.dead && l.up.to < 0 && l.connect_due < next) next = l.connect_due;
        for (const direction* d : {&l.up, &l.down}) {
            if (!l.dead && !d->queue.empty() && d->queue.front().due < next) next = d->queue.front().due;
        }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now()).count();
    // The cast cuts 3.7 ms to 3, so one is added to keep poll from waking before the piece is due.
    return ms > 0 ? int(ms) + 1 : 0;
}

void delay_relay::run() {
    while (!stop_) {
        for (link& l : links_) {
            if (!l.dead && l.up.to < 0 && l.connect_due <= clock_type::now()) connect_target(l);
        }
        std::vector<pollfd> fds;
        fds.push_back(pollfd{listen_fd_, POLLIN, 0});
        for (const link& l : links_) {
            for (const direction* d : {&l.up, &l.down}) {
                short ev = 0;
                if (!l.dead && !d->read_end && d->from >= 0) ev |= POLLIN;
                // Asked for only when a piece is due: an idle socket is nearly always writable and
                // would make poll return at once.
                if (!l.dead && !d->queue.empty() && d->queue.front().due <= clock_type::now()) ev |= POLLOUT;
                // A dead link's descriptors are closed: poll them as none.
                fds.push_back(pollfd{l.dead ? -1 : d->from, short(ev & POLLIN), 0});
                fds.push_back(pollfd{l.dead ? -1 : d->to, short(ev & POLLOUT), 0});
            }
        }
        poll(fds.data(), fds.size(), poll_timeout());
        if (fds[0].revents & POLLIN) accept_one();
        size_t at = 1;
        // A link just accepted has no entries in fds, and the bound on `at` stops before it. Dead
        // links keep their place in links_, so the four entries per link stay in step.
        for (size_t i = 0; i < links_.size() && at < fds.size(); ++i) {
            link& l = links_[i];
            for (direction* d : {&l.up, &l.down}) {
                if (!l.dead && (fds[at].revents & (POLLIN | POLLHUP | POLLERR))) read_side(*d, l);
                if (!l.dead) write_side(*d, l);
                at += 2;
            }
            if (!l.dead && l.up.write_end && l.down.write_end) close_link(l);
        }
    }
}

}  // namespace tarvelin_test
