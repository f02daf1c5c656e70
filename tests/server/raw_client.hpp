#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// A client that writes whatever bytes a test gives it, for requests no well-behaved client sends
// and for watching what the server sends back and when.
namespace qel::server::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; test assertions fail when it cannot.
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `data`; false once the server stops taking it (closed or reset).
  bool Send(std::string_view data);

  // Everything received so far (kept across calls).
  const std::string& received() const { return received_; }

  // Reads until `received()` contains `text` (from `from` on), the server closes the connection
  // or `wait` has passed; returns whether the text was seen.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds wait, size_t from = 0);

  // Reads until the server closes the connection or `wait` has passed; returns whether it closed.
  bool ReadUntilClosed(std::chrono::milliseconds wait);

  // Whether the server has closed (or reset) the connection.
  bool closed() const { return closed_; }

 private:
  // Waits up to `until` for bytes, which it appends; false when nothing more can come.
  bool ReadSome(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// The number of replies (status lines other than "100 Continue") in what a connection received.
size_t FinalReplies(std::string_view received);

// The status of the first reply other than "100 Continue" in what a connection received; 0 when
// there is none.
int FirstStatus(std::string_view received);

}  // namespace qel::server::testing
