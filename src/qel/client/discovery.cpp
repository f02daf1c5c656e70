/*
 * Turns one GET of the server's service list into the three addresses held in the caller's config.
 * The request comes first, then the reply is decoded into a temporary ServiceAddresses, and the
 * config is written last. Clients that depend on discovered addresses must be built after this
 * call has succeeded.
 */
#include "qel/client/discovery.hpp"

#include <string>
#include <utility>

#include "qel/base/http/http.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/http.hpp"
#include "qel/util/json_reader.hpp"

namespace qel::client {
namespace {

// Discovery has its own fixed limit; the --timeout flag applies to the metadata service only.
constexpr int64_t kDiscoveryTimeoutMs = 2000;

struct ServiceAddresses {
  std::string meta, index, chunk;
};

// Decodes the discovery reply {code, msg, data: {meta_address, index_address, chunk_address}}
// as the services' own decoder does: members match without regard to case.
Result<ServiceAddresses> DecodeServices(const Bytes& body) {
  ServiceAddresses out;
  // Bound so that a wrongly typed code or msg fails the decoding; their values are dropped
  // afterwards.
  int64_t code = 0;
  std::string msg;
  using util::JsonMember;
  QEL_TRY(
      util::ReadJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                     "the reply envelope",
                     {.keys = util::JsonKeys::kAnyCase,
                      .mismatch = util::JsonMismatch::kFails,
                      .wording = util::JsonWording::kKinds},
                     {JsonMember::Int("code", code), JsonMember::Text("msg", msg),
                      JsonMember::Object("data", {JsonMember::Text("meta_address", out.meta),
                                                  JsonMember::Text("index_address", out.index),
                                                  JsonMember::Text("chunk_address", out.chunk)})}));
  return out;
}

}  // namespace

Result<void> getServiceAddress(const Context& ctx, config::Config& config) {
  const std::string url = config.ServerAddress + "/services";
  util::HttpHeader header;
  // The token goes out exactly as configured, with no scheme word put before it; an empty one
  // leaves the header out.
  if (!config.Token.empty()) {
    header["Authorization"] = config.Token;
  }
  auto body = util::HttpGet(ctx, url, header, kDiscoveryTimeoutMs);
  if (!body) {
    // Cancellation keeps its own error kind so that the caller can tell it from a server that did
    // not answer.
    if (body.error().kind() == ErrorKind::Interrupted) {
      return Fail(std::move(body).error());
    }
    // The cause goes to the verbose log alone, since the returned error names just the redacted
    // URL.
    log::Verbose("get service address fail: {}", body.error().message());
    return Errorf("get services from {} fail", http::Redacted(url));
  }
  auto addresses = DecodeServices(*body);
  if (!addresses) {
    log::Verbose("resolve get service response fail: {}", addresses.error().message());
    return Errorf("get services from {} fail", http::Redacted(url));
  }
  // Nothing is assigned until both steps have succeeded, so a failure cannot leave a mix of old
  // and new addresses.
  config.metaAddress = std::move(addresses->meta);
  config.indexAddress = std::move(addresses->index);
  config.chunkAddress = std::move(addresses->chunk);
  log::Verbose("meta-server: {}", http::Redacted(config.metaAddress));
  log::Verbose("index-server: {}", http::Redacted(config.indexAddress));
  log::Verbose("chunk-server: {}", http::Redacted(config.chunkAddress));
  return {};
}

}  // namespace qel::client
