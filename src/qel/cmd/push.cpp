/*
 * Uploads a directory tree as a new version in a fixed order: local checks, confirmation, a
 * version id from the meta server, chunk upload, index storage, commit. A step that fails ends the
 * push with its error, so the commit is reached only after the chunks and the index went through.
 * The walk is wrapped in a counter whose totals, with those of the upload, feed the closing
 * verbose line. The prompt waits in a way that cancellation can interrupt, and a declined one ends
 * in success before any server client is created.
 */
#include "qel/cmd/push.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/tarindex.hpp"
#include "qel/client/index_server.hpp"
#include "qel/client/meta_server.hpp"
#include "qel/client/store_server.hpp"
#include "qel/cmd/common.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/cmd/download_impl.hpp"
#include "qel/log/logger.hpp"
#include "qel/progress/upload_line.hpp"
#include "qel/util/util.hpp"

namespace qel::cmd {
namespace {

struct pushOptions {
  cmdDefaultOptions defaults;
  bool yes = false;
  std::string branch = "dev";
  int parallel = 10;
  std::string description;
  std::string githash;
  std::string system = "current";
};

// Reads one line from the descriptor `fd`, line break included, one byte at a time so that
// nothing after the line is consumed. Fails with "EOF" when the input ends before a line break,
// with Interrupted as soon as `ctx` is cancelled (also while waiting for input), and with
// "read <what>: <reason>" on a read error.
Result<std::string> ReadLine(const Context& ctx, int fd, const std::string& what) {
  // A blocking read cannot be abandoned; instead wait for input and for cancellation together.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    const int err = errno;
    return Errorf("eventfd: {}", ErrnoText(err));
  }
  // Runs on the thread that requests the stop, or right here if the stop was requested already.
  // Being declared after `wake`, it is destroyed first, and its destructor waits for a callback
  // still running on another thread, so the write cannot reach a closed descriptor.
  std::stop_callback on_cancel(ctx.token(), [fd = wake.get()] {
    // An eventfd takes writes of eight bytes, hence the 64-bit value. Nobody reads it back, so the
    // descriptor stays readable and a poll begun after the cancellation returns at once.
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  std::string line;
  while (true) {
    if (ctx.Done()) {
      return std::unexpected(Error::Interrupted());
    }
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = wake.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      const int err = errno;
      // A signal is no failure: the loop starts over and looks at `ctx` again before it waits.
      if (err == EINTR) {
        continue;
      }
      return Errorf("poll {}: {}", what, ErrnoText(err));
    }
    // Looked at before the input, so a cancellation wins even when typed bytes are waiting.
    if (fds[1].revents != 0) {
      return std::unexpected(Error::Interrupted());
    }
    if (fds[0].revents == 0) {
      continue;
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // Input that was closed also wakes the poll and shows up here as zero bytes. What was gathered
    // so far is dropped: "y" followed by the end of input is an error, not an answer.
    if (n == 0) {
      return Fail("EOF");
    }
    if (n < 0) {
      const int err = errno;
      // Readiness is only a hint: on a non-blocking descriptor the byte may be gone by now, so the
      // loop goes back to waiting instead of failing.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
        continue;
      }
      return Errorf("read {}: {}", what, ErrnoText(err));
    }
    line.push_back(c);
    if (c == '\n') {
      return line;
    }
  }
}

// Counts the regular files of a walk and their bytes, for the summary of a push. Not owning the
// reader it wraps; used by the archiving thread only, read after that thread has ended.
class FileCounter : public castore::FilesystemReader {
 public:
  explicit FileCounter(castore::FilesystemReader& reader) : reader_(reader) {}

  // Hands each entry on unchanged. Entries that are not regular files pass through uncounted, and
  // an error of the wrapped reader returns before the totals are touched.
  Result<std::optional<castore::File>> Next() override {
    QEL_TRY_ASSIGN(std::optional<castore::File> file, reader_.Next());
    if (file && file->IsRegular()) {
      ++files;
      bytes += file->Size;
    }
    return file;
  }

  uint64_t files = 0;
  uint64_t bytes = 0;

 private:
  castore::FilesystemReader& reader_;
};

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can become.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Asks whether to go on; true only for the answer "y" in any case and surrounded by any white
// space.
Result<bool> Confirm(const Context& ctx, const std::string& root, const std::string& hash,
                     const std::string& system) {
  log::Info("Current repository: {}", root);
  log::Info("Current git-hash: {}", hash);
  log::Info("Current system: {}", system);
  log::Info("Version number cannot be modified after push");
  // The question stays on the line the answer is typed on.
  constexpr std::string_view kQuestion = "Do you want to continue? [y/N] ";
  std::fwrite(kQuestion.data(), 1, kQuestion.size(), stdout);
  std::fflush(stdout);
  QEL_TRY_ASSIGN(std::string line, ReadLine(ctx, STDIN_FILENO, "standard input"));
  // " Y" and a line break trim and lower to "y" and are accepted; "yes" or a bare line break is
  // not, so just pressing Enter declines.
  return ToLower(util::TrimAsciiSpace(line)) == "y";
}

Result<void> runPush(const Context& ctx, const config::Config& config,
                     const std::vector<std::string>& args, const pushOptions& options) {
  const std::string& name = args[0];
  const std::string& version = args[1];
  QEL_TRY_ASSIGN(std::string root, AbsolutePath(args[2]));
  struct stat st {};
  // stat follows symbolic links, so a link that leads to a directory passes the check below.
  if (::stat(root.c_str(), &st) != 0) {
    const int err = errno;
    return Errorf("stat {}: {}", root, ErrnoText(err));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("{} is not directory", root);
  }
  if (!util::VerifyDomainBusinessProject(name)) {
    return Fail("invalid <domain>.<project> pattern");
  }
  QEL_TRY_ASSIGN(std::string system, util::TryGetSystem(options.system));
  QEL_TRY(CheckParallel(options.parallel));

  std::string hash = options.githash;
  // An explicit --hash wins; otherwise the hash is looked up from the pushed directory, not from
  // the working directory. It is settled before the prompt because the prompt shows it.
  if (hash.empty()) {
    hash = util::TryGetGitHash(root);
    log::Verbose("git-hash = {}", hash);
  }

  if (!options.yes) {
    QEL_TRY_ASSIGN(bool go_on, Confirm(ctx, root, hash, system));
    if (!go_on) {
      return {};
    }
  }

  const std::string token = options.defaults.EffectiveToken(config);
  const client::ClientOptions client_options = AuthorizedOptions(token);
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  // The id ties the later steps together: the index is stored under it and the commit names it.
  QEL_TRY_ASSIGN(std::string versionId,
                 meta.NewRepoVersionId(name, version, options.branch, system));

  QEL_TRY_ASSIGN(client::StoreServer store_server,
                 client::NewStoreServer(ctx, config, name, token));
  QEL_TRY_ASSIGN(std::unique_ptr<castore::WriteStore> store, store_server.GetStore());
  // Declared after `store` and so destroyed before it, on every return below, while the store it
  // refers to still exists.
  client::StoreCloser closer{*store};

  const auto started = std::chrono::steady_clock::now();
  castore::LocalFS fs = castore::NewLocalFS(root, castore::LocalFSOptions{});
  FileCounter walk(fs);
  castore::UploadCounters counters;
  // The lambda gives the progress line a scope of its own, and `counters` outlives it because it
  // is declared outside. An error is carried out in `index` and returned only once the line is
  // gone.
  Result<castore::Index> index = [&] {
    // Cleared when the upload ends, however it ends, before anything else is printed.
    std::unique_ptr<UploadLine> line = NewUploadLine(counters, options.defaults.quiet);
    if (line) {
      line->Start();
    }
    return castore::TarIndex(ctx, walk, *store, options.parallel, &counters);
  }();
  if (!index) {
    return std::unexpected(std::move(index).error());
  }

  QEL_TRY_ASSIGN(client::IndexServer index_server, client::NewIndexServer(ctx, config, token));
  // The index must be stored before the commit; the other way round, a failure between the two
  // would leave a committed version without its index.
  QEL_TRY(index_server.StoreIndex(versionId, *index));

  QEL_TRY(meta.CommitRepoVersion(versionId, name, version, options.branch, hash, system,
                                 options.description));
  // The time covers the index storage and the commit as well as the upload, but not the prompt.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  log::Verbose("pushed {} files, {} bytes: {} chunks new, {} reused, {} bytes uploaded in {:.2f}s",
               walk.files, walk.bytes, counters.chunks_new.load(), counters.chunks_reused.load(),
               counters.bytes_uploaded.load(), took.count());
  return {};
}

}  // namespace

Command NewPushCommand(const Context& ctx) {
  auto options = std::make_shared<pushOptions>();
  Command command;
  command.app = NewCommandApp(
      "push <domain>.<biz>.<project> <version> </local/path/to>", "Push latest binary repo",
      "Push latest binary repo, optionally local repo, default use current project",
      "  qel push x.y.z 0.0.1 /local/path/to\n"
      "  qel push x.y.z 0.0.1 /local/path/to --yes\n"
      "  qel push x.y.z 0.0.1 /local/path/to -b prod --yes\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  app.add_flag("--yes", options->yes, "yes to push repository");
  AddBranchOption(app, options->branch);
  AddParallelOption(app, options->parallel);
  app.add_option("--description", options->description,
                 "description about current version repository")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--hash", options->githash, "git-hash about current repository commit id")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AddSystemOption(app, options->system);
  // Exactly three arguments, which lets runPush index args[0] to args[2] unchecked: the root
  // command compares the count before it calls the run step.
  command.args = {3, 3};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>& args) {
    return runPush(ctx, options->defaults.mergeTo(std::move(config)), args, *options);
  };
  return command;
}

}  // namespace qel::cmd
