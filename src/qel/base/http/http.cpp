#include "qel/base/http/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <openssl/x509.h>

namespace qel::http {
namespace {

// Idle connections kept for reuse unless the caller says otherwise: a push with ten workers keeps
// up to seventy requests in flight, and a connection closed for want of room costs a new one.
constexpr int kDefaultMaxIdle = 128;
// Connections idle for longer are closed rather than reused: servers and proxies commonly drop
// them around this age, and reusing one they dropped fails the request.
constexpr long kMaxIdleAgeSeconds = 60;
constexpr long kMaxRedirects = 10;
// libcurl's receive buffer. Its default of 16 KiB took a typical chunk's reply (some 30 KiB) in
// two or three reads from the socket and as many calls of the body callback.
constexpr long kReceiveBuffer = 64 * 1024;
// An empty Expect header stops libcurl from waiting for "100 Continue" before an upload's body.
constexpr const char* kNoExpect = "Expect:";

Result<void> GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return Errorf("initialising libcurl: {}", curl_easy_strerror(code));
  }
  return {};
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

BioPtr MemoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Every certificate block of a PEM text that parses, in order. Other blocks and text between
// blocks are skipped, so a bundle with comments or a key in it still yields its certificates.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr in = MemoryBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      break;
    }
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert) {
        certs.push_back(std::move(cert));
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the text leaves a "no start line" entry behind; it is not a failure.
  ERR_clear_error();
  return certs;
}

std::string EncodeCertificates(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()));
  for (const auto& cert : certs) {
    PEM_write_bio_X509(out.get(), cert.get());
  }
  return BioContents(out.get());
}

// Refuses to ask for a pass phrase: an encrypted key cannot be used unattended.
int NoPassword(char*, int, int, void*) { return 0; }

struct TlsMaterial {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

Result<TlsMaterial> LoadTls(const TlsOptions& tls) {
  TlsMaterial m;
  if (!tls.client_cert.empty() && !tls.client_key.empty()) {
    // The files are parsed here and handed to libcurl re-encoded, so a bad file fails now with
    // one clear message instead of on every request with a TLS library error.
    auto fail = [&] {
      ERR_clear_error();
      return Errorf("failed to load client certificate from {}", tls.client_cert);
    };
    auto cert_text = ReadFileText(tls.client_cert);
    auto key_text = ReadFileText(tls.client_key);
    if (!cert_text || !key_text) {
      return fail();
    }
    std::vector<X509Ptr> chain = ParseCertificates(*cert_text);
    BioPtr key_in = MemoryBio(*key_text);
    PkeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, NoPassword, nullptr));
    if (chain.empty() || !key || X509_check_private_key(chain.front().get(), key.get()) != 1) {
      return fail();
    }
    m.cert_pem = EncodeCertificates(chain);
    BioPtr key_out(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
        1) {
      return fail();
    }
    m.key_pem = BioContents(key_out.get());
  }
  if (!tls.ca_cert.empty()) {
    QEL_TRY_ASSIGN(std::string text, ReadFileText(tls.ca_cert));
    std::vector<X509Ptr> certs = ParseCertificates(text);
    if (certs.empty()) {
      return Fail("no CA certificates found in ca-cert file");
    }
    m.ca_pem = EncodeCertificates(certs);
  }
  return m;
}

Result<void> CheckHeader(const std::string& name, const std::string& value) {
  if (name.empty()) {
    return Errorf("invalid header field name \"{}\"", name);
  }
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) {
      return Errorf("invalid header field name \"{}\"", name);
    }
  }
  // Line breaks would let a value smuggle in further headers or a second request.
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Errorf("invalid header field value for \"{}\"", name);
    }
  }
  return {};
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

Result<SlistPtr> BuildHeaders(const Request& request, bool upload) {
  SlistPtr list;
  auto append = [&](const std::string& line) -> Result<void> {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      return Fail("out of memory building request headers");
    }
    // On success curl_slist_append returns the same head (or a new one for an empty list).
    static_cast<void>(list.release());
    list.reset(next);
    return {};
  };
  for (const auto& [name, value] : request.headers) {
    QEL_TRY(CheckHeader(name, value));
    // libcurl drops a header written "Name:"; "Name;" is its way to send an empty value.
    QEL_TRY(append(value.empty() ? name + ";" : name + ": " + value));
  }
  if (upload) {
    QEL_TRY(append(kNoExpect));
  }
  return list;
}

struct UploadState {
  ByteSpan bytes;
  size_t pos = 0;
  ByteSource* stream = nullptr;
  std::optional<Error> error;
};

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<UploadState*>(userdata);
  size_t room = size * nitems;
  if (s->stream == nullptr) {
    size_t n = std::min(room, s->bytes.size() - s->pos);
    std::memcpy(buffer, s->bytes.data() + s->pos, n);
    s->pos += n;
    return n;
  }
  auto n = s->stream->Read(MutableByteSpan(reinterpret_cast<uint8_t*>(buffer), room));
  if (!n) {
    s->error = std::move(n).error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// Lets libcurl send a body of bytes again, for a redirect or an authentication round.
int SeekBody(void* userdata, curl_off_t offset, int origin) {
  auto* s = static_cast<UploadState*>(userdata);
  if (s->stream != nullptr || origin != SEEK_SET || offset < 0 ||
      static_cast<uint64_t>(offset) > s->bytes.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  s->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct DownloadState {
  CURL* handle = nullptr;
  Bytes* out = nullptr;
  ByteSink* sink = nullptr;
  uint64_t limit = 0;  // 0: none
  uint64_t received = 0;
  // The status of the response whose header lines are arriving, and whether its body will be
  // delivered: interim (1xx) and redirect responses carry none worth checking.
  bool checks_length = false;
  bool reserved = false;
  uint64_t announced = 0;  // the body's Content-Length, 0 when none was given
  std::optional<Error> error;
};

// Case-insensitive test that `line` starts with the header name `name` followed by ":".
bool IsHeader(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != name[i]) {
      return false;
    }
  }
  return true;
}

// Sees every header line of every response, redirects included. A Content-Length beyond the
// limit ends the exchange before any of the body is read: waiting for the body to run past the
// limit would cost the time and bandwidth of reading it.
size_t ReadHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<DownloadState*>(userdata);
  size_t n = size * nitems;
  if (s->limit == 0) {
    return n;
  }
  std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200": the status follows the first blank.
    size_t sp = line.find(' ');
    char digit = sp == std::string_view::npos || sp + 1 >= line.size() ? '0' : line[sp + 1];
    s->checks_length = digit != '1' && digit != '3';
    return n;
  }
  if (!s->checks_length || !IsHeader(line, "content-length")) {
    return n;
  }
  std::string_view value = line.substr(line.find(':') + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  uint64_t length = 0;
  bool digits = false;
  for (char c : value) {
    if (c < '0' || c > '9') {
      break;
    }
    digits = true;
    length =
        length > (UINT64_MAX - 9) / 10 ? UINT64_MAX : length * 10 + static_cast<uint64_t>(c - '0');
  }
  if (digits && length > s->limit) {
    s->error = Error::ReplyTooLarge(length, s->limit);
    return 0;  // anything but n aborts the transfer
  }
  return n;
}

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<DownloadState*>(userdata);
  size_t n = size * nmemb;
  s->received += n;
  if (s->limit != 0 && s->received > s->limit) {
    s->error = Error::ReplyTooLarge(std::nullopt, s->limit);
    return 0;
  }
  auto data = ByteSpan(reinterpret_cast<const uint8_t*>(ptr), n);
  if (s->sink == nullptr) {
    if (!s->reserved) {
      // A body arrives in pieces; room for all of it at once spares regrowing and copying.
      // The announced length only sizes the reservation, capped so a lying server cannot
      // make it large.
      s->reserved = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0) {
        constexpr curl_off_t kMaxReserve = curl_off_t{16} << 20;
        s->announced = static_cast<uint64_t>(length);
        s->out->reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
      }
    }
    Bytes& out = *s->out;
    if (out.size() + n > out.capacity() && s->announced > out.capacity()) {
      // Grown to no more than the announced length, where doubling would overshoot it: a body
      // of a few hundred megabytes (a large index) is then held once, not in a buffer half
      // empty. Never more than doubled, whatever the length announced.
      const uint64_t twice = uint64_t{out.capacity()} * 2;
      out.reserve(
          static_cast<size_t>(std::max<uint64_t>(out.size() + n, std::min(twice, s->announced))));
    }
    out.insert(out.end(), data.begin(), data.end());
    return n;
  }
  auto written = s->sink->Write(data);
  if (!written) {
    s->error = std::move(written).error();
    return 0;  // anything but n aborts the transfer
  }
  return n;
}

}  // namespace

std::string Redacted(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) {
    return std::string(url);
  }
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return true;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A libcurl handle, the multi handle it is driven by, and the state its callbacks see.
//
// Driving the handle through a multi handle of our own, instead of curl_easy_perform, is what lets
// another thread interrupt a wait (curl_multi_wakeup); the multi handle also keeps the handle's
// live connections for reuse. The options every request shares, callbacks included, are set once
// when the handle is made: a push makes two requests per chunk, and setting some twenty options
// afresh for each, after a reset that freed libcurl's own copies of them, was most of what this
// file spent per request outside libcurl. Each request then sets the options it owns, all of
// them, so nothing of one request carries over into the next.
namespace {

struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // What the callbacks read and write; their addresses are given to libcurl once, so the handle
  // never moves.
  UploadState up;
  DownloadState down;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The header list of an upload that brings no headers of its own.
  SlistPtr upload_headers;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
  }
};

}  // namespace

struct Client::Impl {
  TlsMaterial tls;
  bool insecure = false;
  size_t max_idle = 0;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks for.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Guards `idle`; held only to take or return a handle, never during a transfer.
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  ~Impl() {
    // The handles use the share handle: they go first.
    idle.clear();
    if (share != nullptr) {
      curl_share_cleanup(share);
    }
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[static_cast<size_t>(data)].unlock();
  }

  // A handle with no transfer attached and the shared options set; null when libcurl cannot
  // make one.
  std::unique_ptr<Handle> Take() {
    {
      std::scoped_lock lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Handle> h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    h->multi = curl_multi_init();
    curl_slist* expect = curl_slist_append(nullptr, kNoExpect);
    h->upload_headers.reset(expect);
    if (h->easy == nullptr || h->multi == nullptr || expect == nullptr) {
      return nullptr;
    }
    SetSharedOptions(*h);
    return h;
  }

  void Give(std::unique_ptr<Handle> h) {
    {
      std::scoped_lock lock(mu);
      if (idle.size() < max_idle) {
        idle.push_back(std::move(h));
        return;
      }
    }
    // Closing its connections is left out of the lock.
    h.reset();
  }

  // The options every request of this client uses.
  void SetSharedOptions(Handle& handle) {
    CURL* h = handle.easy;
    // Signals must not be used for timeouts in a multi-threaded program.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle.errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Bodies are stored and hashed exactly as the server sent them.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleAgeSeconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (!tls.ca_pem.empty()) {
      curl_blob ca{tls.ca_pem.data(), tls.ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
      // The built-in bundle and directory would otherwise stay trusted beside the given ones.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.cert_pem.empty()) {
      curl_blob cert{tls.cert_pem.data(), tls.cert_pem.size(), CURL_BLOB_NOCOPY};
      curl_blob key{tls.key_pem.data(), tls.key_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &handle.up);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &handle.up);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &handle.down);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &handle.down);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> NewClient(const ClientOptions& options) {
  QEL_TRY(GlobalInit());
  auto impl = std::make_unique<Client::Impl>();
  QEL_TRY_ASSIGN(impl->tls, LoadTls(options.tls));
  impl->insecure = options.tls.insecure;
  impl->max_idle = static_cast<size_t>(options.max_idle > 0 ? options.max_idle : kDefaultMaxIdle);
  impl->share = curl_share_init();
  if (impl->share == nullptr) {
    return Fail("initialising libcurl: cannot create a share handle");
  }
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Client::Impl::Lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Client::Impl::Unlock);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

namespace {

// Drives the transfer once: it is attached to its multi handle and libcurl sends what goes out at
// once (on a kept connection, usually the whole of a small request). Returns whether the transfer
// is still running.
Result<bool> Begin(Handle& h) {
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
    return Fail(curl_multi_strerror(mc));
  }
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
    curl_multi_remove_handle(h.multi, h.easy);
    return Fail(curl_multi_strerror(mc));
  }
  return running != 0;
}

// Runs a begun transfer (still `running` or not) to its end and returns libcurl's outcome, or
// Interrupted as soon as ctx is cancelled. The transfer is detached from the multi handle on every
// way out, so the handle can be reused; an unfinished transfer's connection is closed then.
Result<CURLcode> Complete(Handle& h, const Context& ctx, bool running) {
  struct Detacher {
    Handle& h;
    ~Detacher() { curl_multi_remove_handle(h.multi, h.easy); }
  } detacher{h};
  // Cancellation comes from another thread; the wakeup ends the poll below at once. Declared
  // after the detacher so it is unregistered before the handle leaves the multi handle.
  std::stop_callback wake(ctx.token(), [&h] { curl_multi_wakeup(h.multi); });
  // A begun transfer has sent what it could and waits for its socket: waiting first spares a
  // round through libcurl that would only find nothing to read yet.
  while (running) {
    if (ctx.Done()) {
      return Fail(Error::Interrupted());
    }
    // The timeout only bounds a wait libcurl has no timer for; its own timers and the wakeup
    // end the poll earlier.
    if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return Fail(curl_multi_strerror(mc));
    }
    if (ctx.Done()) {
      return Fail(Error::Interrupted());
    }
    int still = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &still); mc != CURLM_OK) {
      return Fail(curl_multi_strerror(mc));
    }
    running = still != 0;
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
      return msg->data.result;
    }
  }
  return Fail("libcurl ended a transfer without its result");
}

}  // namespace

// What an exchange holds from its start to its end: the borrowed handle, the request's own copies
// of what libcurl reads while it runs, and the response being received.
struct Exchange::State {
  Client::Impl* impl = nullptr;
  std::unique_ptr<Handle> handle;
  std::string url;
  SlistPtr own_headers;
  Context ctx;
  Response response;
  bool begun = false;     // attached to the multi handle
  bool running = false;   // not ended when begun
  bool finished = false;  // Finish was called

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!handle) {
      return;
    }
    if (begun && !finished) {
      curl_multi_remove_handle(handle->multi, handle->easy);
    }
    // The request's own header list goes away with it.
    curl_easy_setopt(handle->easy, CURLOPT_HTTPHEADER, nullptr);
    impl->Give(std::move(handle));
  }
};

Exchange::Exchange(std::unique_ptr<State> state) : s_(std::move(state)) {}
Exchange::~Exchange() = default;

Result<std::unique_ptr<Exchange>> Client::Start(const Request& request) const {
  Impl& impl = *impl_;
  auto state = std::make_unique<Exchange::State>();
  state->impl = &impl;
  state->url = request.url;
  state->ctx = request.ctx;
  const bool head = request.method == "HEAD";
  const bool has_body = request.body.has_value() || request.body_stream != nullptr;
  const bool upload = !head && (has_body || request.method == "PUT");
  if (!request.headers.empty()) {
    QEL_TRY_ASSIGN(state->own_headers, BuildHeaders(request, upload));
  }

  if (request.ctx.Done()) {
    return Fail(Error::Interrupted());
  }
  state->handle = impl.Take();
  if (!state->handle) {
    return Fail("initialising libcurl: cannot create a handle");
  }
  Handle& handle = *state->handle;
  CURL* h = handle.easy;

  handle.up = UploadState{};
  if (request.body) {
    handle.up.bytes = *request.body;
  } else {
    handle.up.stream = request.body_stream;
  }
  handle.down = DownloadState{};
  handle.down.handle = h;
  handle.down.out = &state->response.body;
  handle.down.sink = request.response_sink;
  handle.down.limit = head ? 0 : request.max_body;
  handle.errbuf[0] = '\0';

  curl_easy_setopt(h, CURLOPT_URL, state->url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout_ms > 0 ? request.timeout_ms : 0));
  // The method: first back to a plain GET with no body, whatever the previous request was, then
  // what this one needs.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t{-1});
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_off_t size = handle.up.stream != nullptr ? curl_off_t{-1}
                                                  : static_cast<curl_off_t>(handle.up.bytes.size());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    if (request.method != "PUT") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = state->own_headers ? state->own_headers.get()
                        : upload           ? handle.upload_headers.get()
                                           : nullptr;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  QEL_TRY_ASSIGN(state->running, Begin(handle));
  state->begun = true;
  return std::unique_ptr<Exchange>(new Exchange(std::move(state)));
}

Result<Response> Exchange::Finish() {
  State& s = *s_;
  if (s.finished) {
    return Fail("an exchange was finished twice");
  }
  s.finished = true;
  Handle& handle = *s.handle;
  QEL_TRY_ASSIGN(CURLcode code, Complete(handle, s.ctx, s.running));
  if (code != CURLE_OK) {
    if (handle.up.error) {
      return Fail(std::move(*handle.up.error));
    }
    if (handle.down.error) {
      return Fail(std::move(*handle.down.error));
    }
    std::string message = handle.errbuf[0] != '\0' ? handle.errbuf : curl_easy_strerror(code);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    return Fail(std::move(message));
  }
  long status = 0;
  curl_easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE, &status);
  s.response.status = static_cast<int>(status);
  return std::move(s.response);
}

Result<Response> Client::Do(const Request& request) const {
  QEL_TRY_ASSIGN(auto exchange, Start(request));
  return exchange->Finish();
}

}  // namespace qel::http
