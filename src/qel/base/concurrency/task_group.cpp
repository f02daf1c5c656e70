#include "qel/base/concurrency/task_group.hpp"

namespace qel {

TaskGroup::~TaskGroup() {
  cancel_.Cancel();
  (void)Wait();
}

void TaskGroup::Go(Task task) {
  std::scoped_lock lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Result<void> r = task(cancel_.context());
    if (!r) {
      {
        std::scoped_lock inner(mu_);
        if (!first_error_) {
          first_error_ = std::move(r).error();
        }
      }
      cancel_.Cancel();
    }
  });
}

Result<void> TaskGroup::Wait() {
  // Tasks may start more tasks while we join, so keep joining until none are left.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::scoped_lock lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) {
      break;
    }
    for (auto& t : batch) {
      t.join();
    }
  }
  std::scoped_lock lock(mu_);
  if (first_error_) {
    return Fail(*first_error_);
  }
  return {};
}

}  // namespace qel
