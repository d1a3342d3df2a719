// The raw send under the faults that real sockets give only under memory
// pressure or signals. This binary is linked with --wrap=send, so the
// library's send() calls pass through __wrap_send below, which plays one
// scripted fault and otherwise hands the call to the system.
#include "tls/tls.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

extern "C" ssize_t __real_send(int fd, const void* data, size_t length, int flags);

namespace {

enum class fault {
  none,
  eintr,            // interrupted before anything was sent
  enobufs,          // out of buffers for a moment
  short_count,      // only half of the bytes taken
  enobufs_and_end,  // out of buffers while another thread ends the session
};

std::atomic<fault> next_fault{fault::none};
std::atomic<g_tls_t*> ending{nullptr};

}  // namespace

extern "C" ssize_t __wrap_send(int fd, const void* data, size_t length, int flags) {
  switch (next_fault.exchange(fault::none)) {
    case fault::none:
      break;
    case fault::eintr:
      errno = EINTR;
      return -1;
    case fault::enobufs:
      errno = ENOBUFS;
      return -1;
    case fault::short_count:
      return __real_send(fd, data, length / 2, flags);
    case fault::enobufs_and_end:
      ending.load()->end_session();
      errno = ENOBUFS;
      return -1;
  }
  return __real_send(fd, data, length, flags);
}

namespace {

// Reads exactly n bytes from fd within a few seconds; what arrived.
std::string read_all(int fd, size_t n) {
  std::string got;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, (size_t)r);
  }
  return got;
}

struct fault_case {
  const char* name;
  fault what;
  bool delivered;  // the bytes arrive whole and the full length is returned
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class TlsSendRaw : public ::testing::TestWithParam<fault_case> {};

TEST_P(TlsSendRaw, FaultsNeitherCutNorHang) {
  const fault_case& c = GetParam();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Kept on the heap: if send_raw hangs, its thread still uses them after
  // the test has given up on it.
  g_tls_t* tls = new g_tls_t;
  ASSERT_EQ(tls->new_client_raw(pair[0]), 0);
  ending = tls;

  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + i % 26);

  struct outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int64_t result = 0;
  };
  auto* out = new outcome;
  next_fault = c.what;
  std::thread sender([tls, out, data] {
    int64_t r = tls->send(data.data(), data.size());
    std::lock_guard<std::mutex> lock(out->m);
    out->result = r;
    out->done = true;
    out->cv.notify_all();
  });

  std::string got;
  if (c.delivered) got = read_all(pair[1], data.size());
  bool finished;
  {
    std::unique_lock<std::mutex> lock(out->m);
    finished = out->cv.wait_for(lock, std::chrono::seconds(10), [out] { return out->done; });
  }
  if (!finished) {
    sender.detach();  // stuck in the system; the objects stay alive for it
    FAIL() << "send did not return";
  }
  sender.join();
  next_fault = fault::none;

  if (c.delivered) {
    EXPECT_EQ(out->result, (int64_t)data.size());
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
  } else {
    EXPECT_LT(out->result, 0);
    EXPECT_EQ(tls->so, -1);
  }
  tls->end_session();
  close(pair[1]);
  ending = nullptr;
  delete tls;
  delete out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TlsSendRaw,
    ::testing::Values(fault_case{"eintr", fault::eintr, true},
                      fault_case{"enobufs", fault::enobufs, true},
                      fault_case{"short_count", fault::short_count, true},
                      fault_case{"enobufs_and_end", fault::enobufs_and_end, false}),
    [](const ::testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

}  // namespace
