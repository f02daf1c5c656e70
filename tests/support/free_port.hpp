#pragma once

#include <cstdint>

namespace qel::testing {

// A TCP port on 127.0.0.1 that nobody uses at the moment, for a program that binds it later and
// cannot report a port of its own choosing. Taken outside the range the kernel gives outgoing
// connections where that range leaves room; another process may still take it first.
uint16_t FreePort();

}  // namespace qel::testing
