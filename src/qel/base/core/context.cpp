#include "qel/base/core/context.hpp"

namespace qel {

CancelSource::CancelSource(const Context& parent) {
  // If the parent is already cancelled the callback runs at once, inside emplace.
  link_.emplace(parent.token(), std::function<void()>([this] { source_.request_stop(); }));
}

}  // namespace qel
