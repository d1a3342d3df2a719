// The handshake and frames over a real TLS session: an OpenSSL client on
// 127.0.0.1 against g_tls_t in the server role. The TLS layer prints on
// wide-oriented stdout, so each scenario runs in a forked child and reports
// through its exit status (0 is success, others name the failed step).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/capture.h"
#include "support/certs.h"
#include "support/net.h"
#include "tls/tls.h"
#include "websocket/websocket.h"

namespace {

using tarvelin_test::stream;

class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "tarvelin-ws-tls-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_TRUE(tarvelin_test::make_cert_set(dir, &certs_));
  }
  void TearDown() override { tarvelin_test::remove_cert_set(certs_); }

  // Runs the server side on this thread and `client` on another, both in
  // a child. The server gets a WEBSOCKET_SRV with a TLS session attached.
  captured_output run(const std::function<int(stream&)>& client, const std::function<int(WEBSOCKET_SRV&)>& server) {
    const std::string pem = certs_.server;
    return run_captured([pem, client, server] {
      if (g_tls_t::init_ctx(G_TLS_MODE_SERVER) != 0) return 90;
      if (g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER) != 0 || !g_tls_t::server_valid) return 91;
      const int ls = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(addr);
      if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(ls, 1) != 0 ||
          getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 92;
      const int port = ntohs(addr.sin_port);
      int client_result = 99;
      std::thread peer([&] {
        stream s;
        client_result = s.connect(port, 5000) && s.start_tls(5000) ? client(s) : 98;
      });
      int result = 93;
      pollfd pfd{ls, POLLIN, 0};
      if (poll(&pfd, 1, 10000) == 1) {
        const int fd = accept(ls, nullptr, nullptr);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        std::vector<char> recv_page(65536);
        std::vector<char> send_page(65536);
        WEBSOCKET_SRV ws;
        ws.tls.p_recv = recv_page.data();
        ws.tls.p_recv_size = recv_page.size();
        ws.p_frame = send_page.data();
        ws.p_frame_size = send_page.size();
        result = ws.tls.new_server_detect(fd) == 0 ? server(ws) : 94;
        ws.tls.end_session();
      }
      peer.join();
      close(ls);
      g_tls_t::free_ctx();
      return result != 0 ? result : client_result;
    });
  }

  tarvelin_test::cert_set certs_;
};

int receive_payload(WEBSOCKET_SRV& ws, std::string& out) {
  char page[4096];
  unsigned long held = 0;
  for (int i = 0; i < 100; i++) {
    const int64_t n = ws.tls.recv(page + held, sizeof(page) - held - 1);
    if (n <= 0) return -1;
    held += static_cast<unsigned long>(n);
    char* payload = nullptr;
    const int64_t r = ws.decrypt(page, held, payload);
    if (r <= 0) return static_cast<int>(r) - 100;
    if (!ws.b_need_more) {
      out.assign(payload, static_cast<size_t>(r));
      return 0;
    }
  }
  return -1;
}

TEST_F(TlsPeer, Rfc6455HandshakeAndFramesBothWays) {
  captured_output r = run(
      [](stream& s) {
        tarvelin_test::ws_client c;
        c.s = std::move(s);
        if (!c.handshake(5000)) return 10;
        if (!c.send_text("over tls", 5000)) return 11;
        uint8_t first = 0;
        std::string payload;
        if (!c.recv_frame(first, payload, 5000)) return 12;
        return first == 0x81 && payload == "answer" ? 0 : 13;
      },
      [](WEBSOCKET_SRV& ws) {
        char page[4096];
        if (ws.client_handshake(page, sizeof(page)) != 0 || !ws.b_connected) return 20;
        std::string got;
        if (receive_payload(ws, got) != 0 || got != "over tls") return 21;
        return ws.send_msg("answer", 0) == 8 ? 0 : 22;
      });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(TlsPeer, OlderHandshakeStillAnswersWithWs) {
  const std::string request =
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U";
  captured_output r = run(
      [request](stream& s) {
        if (!s.send_all(request, 5000)) return 10;
        std::string answer;
        const std::string expected =
            "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/\r\n"
            "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n8jKS'y:G*Co,Wxa-";
        if (!s.recv_exact(answer, expected.size(), 5000)) return 11;
        if (answer != expected) return 12;
        // One message in the older framing, answered in kind.
        if (!s.send_all(std::string("\0hi\xFF", 4), 5000)) return 13;
        std::string reply;
        if (!s.recv_exact(reply, 4, 5000)) return 14;
        return reply == std::string("\0ok\xFF", 4) ? 0 : 15;
      },
      [](WEBSOCKET_SRV& ws) {
        char page[4096];
        if (ws.client_handshake(page, sizeof(page)) != 0 || ws.ws_version != 8) return 20;
        std::string got;
        if (receive_payload(ws, got) != 0 || got != "hi") return 21;
        return ws.send_msg("ok", 2) == 4 ? 0 : 22;
      });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(TlsPeer, NonWebSocketClientLosesOnlyItsFirstReceive) {
  captured_output r = run(
      [](stream& s) {
        if (!s.send_all("not a request", 5000)) return 10;
        char buf[64];
        // The server reads the next block only after it gave up on the first.
        if (s.recv_some(buf, sizeof(buf), 5000) != 2) return 11;
        return s.send_all("raw", 5000) ? 0 : 12;
      },
      [](WEBSOCKET_SRV& ws) {
        char page[4096];
        if (ws.client_handshake(page, sizeof(page)) != -1 || ws.b_connected) return 20;
        if (ws.tls.send("go", 2) != 2) return 21;
        char got[64];
        const int64_t n = ws.tls.recv(got, sizeof(got));
        return n == 3 && std::string(got, 3) == "raw" ? 0 : 22;
      });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n\tInvalid or unsupported WebSocket handshake from the client!\n"), std::string::npos)
      << r.out;
}

}  // namespace
