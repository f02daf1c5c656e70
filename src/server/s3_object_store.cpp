/*
 * Keeps objects in an S3-compatible bucket over HTTP with libcurl. Open trims and checks the
 * settings, derives the signing strings and reaches the bucket before it hands out a store. The
 * object calls translate names with KeyOf, go through Request, which builds the URL and repeats
 * transient failures, and then judge the status themselves. Each try runs in Attempt on a handle
 * from a pool guarded by handles_mu_; the other fields stay as Open left them, so concurrent calls
 * need no further lock. For Read, Size and Remove a missing object is an ordinary answer, not an
 * error.
 */
#include "server/s3_object_store.hpp"

#include <curl/curl.h>

#include <charconv>
#include <thread>

#include "server/names.hpp"

namespace qel::server {

// Filled by Attempt and Collect. When too_large is set, `body` holds only the pieces that fitted
// under the limit, so it must not be taken for the whole object.
struct S3ObjectStore::Reply {
  long status = 0;
  std::string body;
  // Content-Length of the reply; -1 when it had none.
  int64_t length = -1;
  bool too_large = false;
};

namespace {

// Chunks are "chunks/..." in the store's names and "chunk/..." in the bucket, as on the wire.
constexpr std::string_view kChunkName = "chunks/";
constexpr std::string_view kChunkKey = "chunk/";

// Percent-encodes everything but the characters a signature leaves as they are; `keep_slash`
// for the path of a key, whose "/" separate nothing for the service but must stay readable.
std::string Encode(std::string_view text, bool keep_slash) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // The ranges are spelled out on the unsigned value, so bytes above 127 are escaped whatever
    // the sign of char: "a b/c" becomes "a%20b%2Fc", or "a%20b/c" with `keep_slash`.
    bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Replaces the five predefined XML entities in a single pass. Replaced text is not looked at
// again, so "&amp;lt;" gives "&lt;" and not "<"; an "&" that starts none of the five is copied as
// it is.
std::string Unescape(std::string_view text) {
  struct Entity {
    std::string_view name;
    char c;
  };
  static constexpr Entity kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const Entity& e : kEntities) {
        if (text.substr(i).starts_with(e.name)) {
          out += e.c;
          i += e.name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += text[i++];
    }
  }
  return out;
}

// The text of the first <tag> element in `xml` at or after `from`; `end` receives the position
// after it. Replies of these services are flat enough that no general parser is needed.
std::optional<std::string> Element(std::string_view xml, std::string_view tag, size_t from = 0,
                                   size_t* end = nullptr) {
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  // The tag must match exactly, without attributes, and the element ends at the first closing tag,
  // so an element nested in one of the same name would be cut short. `end` is left untouched when
  // nothing is found.
  size_t start = xml.find(open, from);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  start += open.size();
  size_t stop = xml.find(close, start);
  if (stop == std::string_view::npos) {
    return std::nullopt;
  }
  if (end != nullptr) {
    *end = stop + close.size();
  }
  return Unescape(xml.substr(start, stop - start));
}

// libcurl's write callback, which may run many times for one body. A body of exactly the limit
// passes: with a limit of 10 and 8 bytes held, 2 more are kept, while 3 more set too_large.
// Returning less than it was given makes libcurl stop with CURLE_WRITE_ERROR, which Attempt
// recognises by that flag.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<std::pair<S3ObjectStore::Reply*, uint64_t>*>(user);
  size_t n = size * count;
  if (sink->first->body.size() + n > sink->second) {
    sink->first->too_large = true;
    return 0;
  }
  sink->first->body.append(data, n);
  return n;
}

// Failures worth another attempt: the connection was lost or the service was briefly unable.
bool Transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

// These replies arrived in full, so Request sees them as a status and not as a `lost` connection.
// Other statuses, 404 and 403 among them, go to the caller at once.
bool Transient(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

// "chunks/ab" becomes "chunk/ab"; names outside "chunks/" pass unchanged. List uses this for
// prefixes too, so it has to accept incomplete names.
std::string S3ObjectStore::KeyOf(std::string_view name) {
  if (name.starts_with(kChunkName)) {
    return fmt::format("{}{}", kChunkKey, name.substr(kChunkName.size()));
  }
  // A prefix that ends inside "chunks/" selects every chunk, or every name starting as it does.
  if (name.size() == kChunkName.size() - 1 && kChunkName.starts_with(name)) {
    return std::string(kChunkKey);
  }
  return std::string(name);
}

// Undoes KeyOf for listed keys, so that callers of List get names they can pass back to Read or
// Remove.
std::string S3ObjectStore::NameOf(std::string_view key) {
  if (key.starts_with(kChunkKey)) {
    return fmt::format("{}{}", kChunkName, key.substr(kChunkKey.size()));
  }
  return std::string(key);
}

Result<std::unique_ptr<S3ObjectStore>> S3ObjectStore::Open(const S3Settings& settings,
                                                           const Options& options) {
  static std::once_flag curl_ready;
  // libcurl's global setup must be done once, before any handle exists, even when several stores
  // are opened at the same time.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<S3ObjectStore> store(new S3ObjectStore(settings, options));
  while (!store->settings_.endpoint.empty() && store->settings_.endpoint.back() == '/') {
    store->settings_.endpoint.pop_back();
  }
  // Reads the endpoint from the store, hence the trimming first: the message shows the address
  // that is really used.
  auto fail = [&](std::string_view reason) {
    return Errorf("object store {}: {}", store->Where(), store->Clean(std::string(reason)));
  };
  const S3Settings& s = store->settings_;
  if (!s.endpoint.starts_with("http://") && !s.endpoint.starts_with("https://")) {
    return fail("the endpoint must be an http:// or https:// address");
  }
  if (s.bucket.empty() || s.access_key.empty() || s.secret_key.empty() || s.region.empty()) {
    return fail("bucket, region, access key and secret key must all be set");
  }
  // Both strings go into each signed request, so they must be set before the first Request below.
  // A region of "us-east-1" gives "aws:amz:us-east-1:s3".
  store->credentials_ = s.access_key + ":" + s.secret_key;
  store->sigv4_ = "aws:amz:" + s.region + ":s3";

  // An empty key addresses the bucket itself. A HEAD reply has no body, so a limit of 0 is enough
  // and the status alone decides what follows.
  auto head = store->Request("HEAD", "", "", {}, 0);
  if (head && head->status == 404) {
    auto made = store->Request("PUT", "", "", {}, 1 << 16);
    if (!made) {
      return fail(made.error().message());
    }
    // 409: another server created it a moment ago.
    if (made->status != 200 && made->status != 409) {
      return fail(store->Unexpected(*made));
    }
    // Asked again after either answer to the PUT: a 409 does not tell whether these credentials
    // may use the bucket, and the checks below then judge one final status.
    head = store->Request("HEAD", "", "", {}, 0);
  }
  if (!head) {
    return fail(head.error().message());
  }
  if (head->status == 403) {
    return fail("access denied: check the access key and the secret key");
  }
  if (head->status != 200) {
    return fail(store->Unexpected(*head));
  }
  return store;
}

S3ObjectStore::~S3ObjectStore() {
  // Only idle handles are in the pool. A running request holds its handle outside it and returns
  // it at the end, so all requests must be over before the store is destroyed.
  for (void* h : handles_) {
    curl_easy_cleanup(static_cast<CURL*>(h));
  }
}

std::string S3ObjectStore::Where() const {
  return fmt::format("{}/{}", settings_.endpoint, settings_.bucket);
}

std::string S3ObjectStore::Clean(std::string text) const {
  // An empty key is found at every position, so the loop below would never end. Open gets here
  // with one when it reports that the secret key is not set.
  if (settings_.secret_key.empty()) {
    return text;
  }
  for (size_t at = text.find(settings_.secret_key); at != std::string::npos;
       at = text.find(settings_.secret_key, at)) {
    text.replace(at, settings_.secret_key.size(), "***");
  }
  return text;
}

std::string S3ObjectStore::Unexpected(const Reply& reply) const {
  // The service's error code is added when the body carries one; replies to HEAD have no body and
  // yield the status alone.
  std::string code = Element(reply.body, "Code").value_or("");
  return Clean(code.empty()
                   ? fmt::format("{} answered status {}", Where(), reply.status)
                   : fmt::format("{} answered status {} ({})", Where(), reply.status, code));
}

// Takes the handle released last, or makes a new one outside the lock when the pool is empty. The
// pool therefore grows to the largest number of requests that ran at once. Attempt checks for
// null.
void* S3ObjectStore::AcquireHandle() const {
  {
    std::scoped_lock lock(handles_mu_);
    if (!handles_.empty()) {
      void* h = handles_.back();
      handles_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void S3ObjectStore::ReleaseHandle(void* handle) const {
  std::scoped_lock lock(handles_mu_);
  handles_.push_back(handle);
}

Result<S3ObjectStore::Reply> S3ObjectStore::Request(const char* method, std::string_view key,
                                                    std::string_view query, ByteSpan body,
                                                    uint64_t max_body) const {
  std::string url = fmt::format("{}/{}", settings_.endpoint, Encode(settings_.bucket, false));
  if (!key.empty()) {
    url += "/" + Encode(key, true);
  }
  if (!query.empty()) {
    url += "?" + std::string(query);
  }
  // Returns the last reply or error once it is final or the attempts are used up. With 3 attempts
  // the pauses are 100 ms and 400 ms, spent in the calling thread; `body` must stay valid through
  // all of them.
  for (int attempt = 1;; ++attempt) {
    bool lost = false;
    auto reply = Attempt(method, url, body, max_body, lost);
    bool again = attempt < options_.attempts && (reply ? Transient(reply->status) : lost);
    if (!again) {
      return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt * attempt));
  }
}

Result<S3ObjectStore::Reply> S3ObjectStore::Attempt(const char* method, const std::string& url,
                                                    ByteSpan body, uint64_t max_body,
                                                    bool& lost) const {
  auto* curl = static_cast<CURL*>(AcquireHandle());
  if (curl == nullptr) {
    return Fail("cannot create an HTTP handle");
  }
  // Clears the options of the previous request, such as the NOBODY of a HEAD and the pointers to
  // locals of an earlier call, but keeps the open connection.
  curl_easy_reset(curl);
  Reply reply;
  std::pair<Reply*, uint64_t> sink{&reply, max_body};
  char error[CURL_ERROR_SIZE] = {};
  std::string method_name(method);
  bool put = method_name == "PUT";
  // Gateways insist on this header, which libcurl's signing does not add. The body is not
  // hashed: hashing every chunk costs more than it protects on the way to the bucket.
  // Every header given here is signed as given, so none may be given empty to suppress it:
  // libcurl would sign it and then leave it out.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (put) {
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, credentials_.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // Gives up when less than one byte per second arrives or leaves for the whole stall time. There
  // is no limit on the total duration, so a big object may take long as long as it moves. The time
  // is in whole seconds and 0 would switch the check off, so 500 ms counts as 1 second.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(options_.stall_timeout.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (method_name == "HEAD") {
    // Setting "HEAD" as a custom method instead would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (put) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl does not copy these bytes; they are read during curl_easy_perform. An empty span may
    // have a null pointer, which would make libcurl ask a read callback for the body, hence the
    // "".
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                     body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method_name != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  CURLcode code = curl_easy_perform(curl);
  // Both values must be read before the handle is cleaned up or given back to the pool, where
  // another thread may reset it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  reply.length = length;
  curl_slist_free_all(headers);
  // A transfer that Collect stopped still counts as a reply, with its status and too_large set, so
  // the caller can tell an oversized object from an oversized error page.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && reply.too_large)) {
    // A handle whose transfer failed may hold a broken connection; it is not reused.
    curl_easy_cleanup(curl);
    std::string reason = error[0] != '\0' ? error : curl_easy_strerror(code);
    // Request repeats the try only when this is set; other failures, a bad certificate for
    // instance, would just recur.
    lost = Transient(code);
    return Fail(Clean(fmt::format("cannot reach {}: {}", Where(), reason)));
  }
  ReleaseHandle(curl);
  return reply;
}

Result<void> S3ObjectStore::Publish(const std::string& name, ByteSpan data) {
  // The reply to a PUT matters only for its error code, so 64 KiB are enough.
  auto reply = Request("PUT", KeyOf(name), "", data, 1 << 16);
  if (!reply) {
    return Fail(std::move(reply).error().Wrap(fmt::format("storing {}", name)));
  }
  if (reply->status != 200) {
    return Errorf("storing {}: {}", name, Unexpected(*reply));
  }
  return {};
}

Result<std::optional<std::string>> S3ObjectStore::Read(const std::string& name,
                                                       uint64_t max_size) const {
  auto reply = Request("GET", KeyOf(name), "", {}, max_size);
  if (!reply) {
    return Fail(std::move(reply).error().Wrap(fmt::format("reading {}", name)));
  }
  // The transfer stopped as soon as the body ran past the limit.
  if (reply->status == 200 && reply->too_large) {
    return Errorf("{} is larger than {} bytes", name, max_size);
  }
  if (reply->status == 404) {
    return std::nullopt;
  }
  if (reply->status != 200) {
    return Errorf("reading {}: {}", name, Unexpected(*reply));
  }
  return std::move(reply->body);
}

Result<std::optional<uint64_t>> S3ObjectStore::Size(const std::string& name) const {
  auto reply = Request("HEAD", KeyOf(name), "", {}, 0);
  if (!reply) {
    return Fail(std::move(reply).error().Wrap(fmt::format("checking {}", name)));
  }
  if (reply->status == 404) {
    return std::nullopt;
  }
  // A length of 0 is a valid empty object; -1 means that the reply named no length, and passing
  // that on unsigned would give a huge size.
  if (reply->status != 200 || reply->length < 0) {
    return Errorf("checking {}: {}", name, Unexpected(*reply));
  }
  return static_cast<uint64_t>(reply->length);
}

Result<void> S3ObjectStore::Remove(const std::string& name) {
  auto reply = Request("DELETE", KeyOf(name), "", {}, 1 << 16);
  if (!reply) {
    return Fail(std::move(reply).error().Wrap(fmt::format("removing {}", name)));
  }
  // 404 counts as success: the object is gone either way, and a repeated DELETE meets it when the
  // first one worked but its reply was lost.
  if (reply->status != 204 && reply->status != 200 && reply->status != 404) {
    return Errorf("removing {}: {}", name, Unexpected(*reply));
  }
  return {};
}

// Fetches page after page and calls `each` for the entries of a page once it has arrived whole, so
// a page that Request had to repeat is not delivered twice.
Result<void> S3ObjectStore::List(std::string_view prefix, const ListFn& each) const {
  std::string key_prefix = KeyOf(prefix);
  std::string token;
  // A page of 1000 keys is about 300 KB of XML.
  constexpr uint64_t kMaxPage = uint64_t{64} << 20;
  for (;;) {
    // The parameters in the order the signature's canonical form sorts them.
    std::string query;
    if (!token.empty()) {
      query += "continuation-token=" + Encode(token, false) + "&";
    }
    query += fmt::format("list-type=2&max-keys={}&prefix={}", options_.list_page,
                         Encode(key_prefix, false));
    auto reply = Request("GET", "", query, {}, kMaxPage);
    if (!reply) {
      return Fail(std::move(reply).error().Wrap(fmt::format("listing {}", Quote(prefix))));
    }
    // A page cut off at the limit would look like a shorter listing, so it is an error even with
    // status 200.
    if (reply->status != 200 || reply->too_large) {
      return Errorf("listing {}: {}", Quote(prefix), Unexpected(*reply));
    }
    const std::string& xml = reply->body;
    size_t at = 0;
    for (;;) {
      size_t end = 0;
      auto contents = Element(xml, "Contents", at, &end);
      if (!contents) {
        break;
      }
      at = end;
      // Searched within this entry only, so a missing field cannot be filled from the next entry.
      auto key = Element(*contents, "Key");
      auto size_text = Element(*contents, "Size");
      uint64_t size = 0;
      if (!key || !size_text ||
          std::from_chars(size_text->data(), size_text->data() + size_text->size(), size).ec !=
              std::errc()) {
        return Errorf("listing {}: {} sent an entry without key or size", Quote(prefix), Where());
      }
      // An error from `each` ends the listing and is returned as it is; Scrub stops its walk this
      // way.
      QEL_TRY(each(NameOf(*key), size));
    }
    // With 2500 objects and pages of 1000, two pages say "true" and the third, with 500 entries,
    // ends the loop. A reply without the element counts as the last page.
    if (Element(xml, "IsTruncated").value_or("false") != "true") {
      return {};
    }
    token = Element(xml, "NextContinuationToken").value_or("");
    // Going on with an empty token would ask for the first page again, without end.
    if (token.empty()) {
      return Errorf("listing {}: {} sent a partial listing without a continuation token",
                    Quote(prefix), Where());
    }
  }
}

}  // namespace qel::server
