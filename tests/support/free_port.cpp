#include "support/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

namespace qel::testing {

namespace {

// Whether a socket can be bound to 127.0.0.1:`port` now (0: any port; the one bound is returned
// in `port`).
bool CanBind(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (bound) {
    port = ntohs(addr.sin_port);
  }
  return bound;
}

}  // namespace

uint16_t FreePort() {
  // Taken below the ports the kernel gives outgoing connections: one of those could be taken by
  // any connection the tests open before the daemon binds it (seen with nginx kept on its port
  // across restarts).
  unsigned low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    if (range >> first && first > 0) {
      low = first;
    }
  }
  constexpr unsigned kFrom = 10000;
  if (low > kFrom + 1000) {
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 64; ++attempt) {
      uint16_t port = 0;
      {
        std::scoped_lock lock(mu);
        port = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(kFrom, low - 1)(rng));
      }
      if (CanBind(port)) {
        return port;
      }
    }
  }
  uint16_t port = 0;
  return CanBind(port) ? port : 0;
}

}  // namespace qel::testing
