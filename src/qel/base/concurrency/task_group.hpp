#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"

namespace qel {

// Runs tasks on their own threads under a context derived from a parent.
//
// The first task that fails cancels the group's context (and so every wait of the other tasks
// on it) and its error is the one Wait returns; later errors are dropped. Cancelling the parent
// cancels the group. Wait, or the destructor, joins every thread: no task outlives the group.
// Go and Wait may be called from the owning thread; Go may also be called from inside a task.
class TaskGroup {
 public:
  using Task = std::function<Result<void>(const Context&)>;

  explicit TaskGroup(const Context& parent = Context()) : cancel_(parent) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group and joins the tasks if Wait was not called.
  ~TaskGroup();

  // The group's context, cancelled on the first failure or with the parent.
  Context context() const { return cancel_.context(); }

  // Starts `task` on a new thread with the group's context.
  void Go(Task task);

  // Blocks until every task has returned. Returns the first failure, or success.
  Result<void> Wait();

  // Cancels the group's context without an error of its own.
  void Cancel() { cancel_.Cancel(); }

 private:
  CancelSource cancel_;
  // Guards threads_ and first_error_; never held while a task runs or while joining.
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::optional<Error> first_error_;
};

}  // namespace qel
