/*
 * Drives a raw TCP client over loopback, so a test controls the exact bytes sent and sees the
 * exact bytes returned. Both waiting reads turn their wait into one deadline and loop over
 * ReadSome, which appends to received_ and records the end of the stream in closed_. The free
 * functions then pick HTTP/1.1 status lines out of such text.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qel::server::testing {

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "cannot connect to port " << port;
  // A send that the server does not take for this long counts as refused.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True means "call again", not "data arrived": an interrupted poll or recv also returns true, and
// the caller's fixed deadline still bounds the loop.
bool RawConnection::ReadSome(Clock::time_point until) {
  if (closed_) {
    return false;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) {
    return true;
  }
  if (ready <= 0) {
    return false;
  }
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) {
    return true;
  }
  // Reached on an orderly close (0) and on errors such as a reset; both count as closed.
  closed_ = true;
  return false;
}

// Text already received from offset `from` onwards matches without waiting.
bool RawConnection::ReadUntil(std::string_view text, std::chrono::milliseconds wait, size_t from) {
  auto until = Clock::now() + wait;
  while (received_.find(text, from) == std::string::npos) {
    if (!ReadSome(until)) {
      break;
    }
  }
  return received_.find(text, from) != std::string::npos;
}

bool RawConnection::ReadUntilClosed(std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  while (ReadSome(until)) {
  }
  return closed_;
}

size_t FinalReplies(std::string_view received) {
  size_t n = 0;
  for (size_t at = 0; (at = received.find("HTTP/1.1 ", at)) != std::string_view::npos; ++at) {
    // A reply may directly follow a JSON body that has no final newline, as in `{}HTTP/1.1 200`,
    // hence the "}".
    bool line_start =
        at == 0 || received.substr(at - 1, 1) == "\n" || received.substr(at - 1, 1) == "}";
    n += line_start && received.substr(at, 12) != "HTTP/1.1 100";
  }
  return n;
}

int FirstStatus(std::string_view received) {
  for (size_t at = 0; (at = received.find("HTTP/1.1 ", at)) != std::string_view::npos; ++at) {
    // The prefix is 9 characters long, so the code starts at at + 9; a 100 followed by a 200
    // yields 200.
    int status = std::atoi(std::string(received.substr(at + 9, 3)).c_str());
    if (status != 100) {
      return status;
    }
  }
  return 0;
}

}  // namespace qel::server::testing
