#pragma once

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/config/config.hpp"

// Service discovery: the step after loading the configuration that asks the configured server
// where the metadata, index and chunk services are.
namespace qel::client {

// Asks config.ServerAddress + "/services" (with config.Token as Authorization when non-empty,
// within a fixed 2000 ms whatever config.Timeout says) for the three service addresses and stores
// them in `config` as received: `code` is not examined and empty addresses are accepted. On any
// failure of the request or of decoding its reply, logs the reason verbosely and fails with
// "get services from <server>/services fail", leaving the addresses as they were. Logs the
// addresses verbosely (a password in an address masked). Blocks; fails with Interrupted as soon
// as `ctx` is cancelled.
Result<void> getServiceAddress(const Context& ctx, config::Config& config);

}  // namespace qel::client
