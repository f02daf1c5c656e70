/*
 * Implements byte streams over spans, vectors and file descriptors, with the loops that drain or
 * copy them. A source may return fewer bytes than asked for, so the helpers call Read repeatedly
 * and take a count of 0 as the end of the stream. Copy tries Borrow first and falls back to Read
 * with its own buffer. Descriptor reads and writes retry on EINTR and turn other failures into
 * errors carrying the stream's name.
 */
#include "qel/base/core/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qel {

Result<void> ReadFull(ByteSource& src, MutableByteSpan buf) {
  QEL_TRY_ASSIGN(size_t n, ReadUpTo(src, buf));
  // A smaller count means the stream ended early; an empty buf succeeds without any read.
  if (n != buf.size()) {
    return Fail("unexpected EOF");
  }
  return {};
}

Result<size_t> ReadUpTo(ByteSource& src, MutableByteSpan buf) {
  size_t done = 0;
  while (done < buf.size()) {
    QEL_TRY_ASSIGN(size_t n, src.Read(buf.subspan(done)));
    if (n == 0) {
      break;
    }
    done += n;
  }
  return done;
}

Result<uint64_t> Copy(ByteSink& dst, ByteSource& src) {
  // Left uninitialised: only bytes a read has written are passed on. Extraction copies every
  // file through here, so zeroing the buffer each time would be pure waste.
  constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> buf;  // only for a source that cannot lend its bytes
  uint64_t total = 0;
  for (;;) {
    if (auto lent = src.Borrow(kSize)) {
      QEL_TRY_ASSIGN(ByteSpan view, std::move(*lent));
      if (view.empty()) {
        return total;
      }
      // The view has to be written out before the next call on src, which may invalidate it.
      QEL_TRY(dst.Write(view));
      total += view.size();
      continue;
    }
    if (!buf) {
      buf = std::make_unique_for_overwrite<uint8_t[]>(kSize);
    }
    QEL_TRY_ASSIGN(size_t n, src.Read(MutableByteSpan(buf.get(), kSize)));
    if (n == 0) {
      return total;
    }
    QEL_TRY(dst.Write(ByteSpan(buf.get(), n)));
    total += n;
  }
}

Result<Bytes> ReadAll(ByteSource& src) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (;;) {
    QEL_TRY_ASSIGN(size_t n, src.Read(buf));
    if (n == 0) {
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

Result<size_t> SpanSource::Read(MutableByteSpan buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.begin(), n, buf.begin());
  data_ = data_.subspan(n);
  return n;
}

std::optional<Result<ByteSpan>> SpanSource::Borrow(size_t max) {
  // The view becomes empty once the span is used up, which Copy takes as the end. A 100 KiB span
  // lent at 64 KiB a time gives 65536 bytes, then 36864, then none.
  ByteSpan view = data_.first(std::min(max, data_.size()));
  data_ = data_.subspan(view.size());
  return Result<ByteSpan>(view);
}

Result<void> VectorSink::Write(ByteSpan data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return {};
}

Result<size_t> LimitedSource::Read(MutableByteSpan buf) {
  if (left_ == 0 || buf.empty()) {
    return size_t{0};
  }
  // The minimum is taken in 64 bits and is at most buf.size(), so the cast loses nothing. Borrow
  // is not overridden, so Copy also reads through here and the limit holds.
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
  QEL_TRY_ASSIGN(size_t n, src_.Read(buf.first(want)));
  left_ -= n;
  return n;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<void> UniqueFd::Close() {
  // Released before closing, so that the destructor cannot close the same number again. EINTR is
  // not retried, since Linux has already freed the descriptor by then.
  int fd = Release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return Errorf("close: {}", ErrnoText(errno));
  }
  return {};
}

Result<std::string> ReadFileText(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Errorf("open {}: {}", path, ErrnoText(errno));
  }
  FdSource src(fd.get(), path);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    QEL_TRY_ASSIGN(size_t n,
                   src.Read(MutableByteSpan(reinterpret_cast<uint8_t*>(buf), sizeof buf)));
    if (n == 0) {
      return out;
    }
    out.append(buf, n);
  }
}

Result<size_t> FdSource::Read(MutableByteSpan buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return Errorf("read {}: {}", name_, ErrnoText(errno));
    }
  }
}

Result<void> FdSink::Write(ByteSpan data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Errorf("write {}: {}", name_, ErrnoText(errno));
    }
    // A write may take only part of the data: after 4 of 10 bytes the loop goes on with the other
    // 6.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace qel
