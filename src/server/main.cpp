// qel-server: serves discovery, metadata, indexes and chunks for the qel client.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/config.hpp"
#include "server/data_dir.hpp"
#include "server/database_url.hpp"
#include "server/diag.hpp"
#include "server/move_up.hpp"
#include "server/pack_salvage.hpp"
#include "server/server.hpp"

#include "qel/app/build_values.hpp"

namespace {

constexpr const char* kUsage =
    "usage: qel-server --data DIR [--listen HOST:PORT] [--config FILE]\n"
    "       qel-server --config FILE [--listen HOST:PORT]   (database and objects both remote)\n"
    "       qel-server migrate --data DIR [--config FILE]\n"
    "       qel-server salvage --data DIR\n"
    "       qel-server scrub --data DIR [--config FILE] [--rate MB]\n"
    "\n"
    "  migrate             move the objects of a data directory written by an earlier version\n"
    "                      (one file per object) into its object store, then exit; run it\n"
    "                      once with the server stopped; safe to run again if interrupted.\n"
    "                      With --config naming a database or a bucket: copy the data\n"
    "                      directory's records and objects there (run again to finish an\n"
    "                      interrupted copy)\n"
    "  salvage             keep every object that checks of the packs whose record area is\n"
    "                      damaged (a start refuses such a data directory and says so), then\n"
    "                      exit; run it with the server stopped; safe to run again\n"
    "  scrub               check every stored chunk and index against its name, take damaged\n"
    "                      ones out of service, print them and the committed versions that\n"
    "                      cannot be cloned until a push repairs them, then exit (status 3\n"
    "                      when it found any); with the server stopped, or against the\n"
    "                      database and bucket of --config; resumes where an interrupted\n"
    "                      scrub stopped. A running server scrubs when asked on its machine:\n"
    "                      curl -X POST http://127.0.0.1:PORT/admin/scrub\n"
    "  --rate MB           scrub: megabytes read per second at most (default: no limit)\n"
    "  --data DIR          directory of the catalogue and the objects (created when missing)\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:0; port 0 picks a free\n"
    "                      port); the port is printed on the first line of standard output\n"
    "  --config FILE       YAML configuration: announced addresses, tokens, limits,\n"
    "                      the PostgreSQL database of the catalogue (database:), the\n"
    "                      S3-compatible bucket of the objects (objects:)\n"
    "  --help              print this text\n"
    "  --version           print the version\n"
    "\n"
    "environment:\n"
    "  QEL_DATABASE_URL    postgresql://user:password@host:port/db of the catalogue, used when\n"
    "                      the configuration sets no database; default: SQLite in --data\n"
    "  QEL_S3_SECRET_KEY   secret key of the bucket, used when the configuration's objects:\n"
    "                      section sets none\n";

struct Args {
  bool migrate = false;
  bool salvage = false;
  bool scrub = false;
  std::string rate;
  std::string listen = "127.0.0.1:0";
  std::string data;
  std::string config;
  bool help = false;
  bool version = false;
};

qel::Result<Args> ParseArgs(int argc, char** argv) {
  Args args;
  struct Option {
    std::string_view name;
    std::string* value;
  };
  const Option options[] = {{"--listen", &args.listen},
                            {"--data", &args.data},
                            {"--config", &args.config},
                            {"--rate", &args.rate}};
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "migrate") {
    args.migrate = true;
    first = 2;
  } else if (argc > 1 && std::string_view(argv[1]) == "salvage") {
    args.salvage = true;
    first = 2;
  } else if (argc > 1 && std::string_view(argv[1]) == "scrub") {
    args.scrub = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.help = true;
      continue;
    }
    if (arg == "--version") {
      args.version = true;
      continue;
    }
    bool matched = false;
    for (const Option& o : options) {
      if (arg == o.name) {
        if (i + 1 >= argc) {
          return qel::Errorf("{} needs a value", o.name);
        }
        *o.value = argv[++i];
        matched = true;
      } else if (arg.starts_with(o.name) && arg.size() > o.name.size() &&
                 arg[o.name.size()] == '=') {
        *o.value = std::string(arg.substr(o.name.size() + 1));
        matched = true;
      }
    }
    if (!matched) {
      return qel::Errorf("unknown argument {}", arg);
    }
  }
  if (!args.help && !args.version && args.data.empty() &&
      (args.migrate || args.salvage || args.config.empty())) {
    return qel::Fail("--data is required");
  }
  if (args.salvage && (args.listen != Args().listen || !args.config.empty())) {
    return qel::Fail("salvage takes only --data");
  }
  if (args.scrub && args.listen != Args().listen) {
    return qel::Fail("scrub takes only --data, --config and --rate");
  }
  if (!args.scrub && !args.rate.empty()) {
    return qel::Fail("--rate applies to scrub only");
  }
  if (args.migrate && args.listen != Args().listen) {
    return qel::Fail("migrate takes only --data and --config");
  }
  return args;
}

int MoveUp(const std::string& data_dir, const qel::server::ServerConfig& config) {
  auto moved = qel::server::MoveToRemoteStores(data_dir, config);
  if (!moved) {
    qel::server::Diag("{}", moved.error().message());
    return 1;
  }
  qel::server::Diag(
      "copied {} objects ({} bytes; {} were there already), {} repositories and {} versions "
      "from {}",
      moved->objects, moved->bytes, moved->present, moved->repositories, moved->versions, data_dir);
  return 0;
}

int Migrate(const std::string& data_dir) {
  auto moved = qel::server::MigrateDataDirectory(data_dir);
  if (!moved) {
    qel::server::Diag("{}", moved.error().message());
    return 1;
  }
  if (!moved->needed) {
    qel::server::Diag("nothing to migrate: the objects of {} are already in its object store",
                      data_dir);
  } else {
    qel::server::Diag("moved {} objects ({} bytes) into the object store of {}", moved->objects,
                      moved->bytes, data_dir);
  }
  return 0;
}

int SalvageData(const std::string& data_dir) {
  auto lock = qel::server::LockDataDirectory(data_dir);
  if (!lock) {
    qel::server::Diag("{}", lock.error().message());
    return 1;
  }
  auto report = qel::server::SalvagePacks(std::filesystem::path(data_dir) / "objects");
  if (!report) {
    qel::server::Diag("{}", report.error().message());
    return 1;
  }
  if (report->packs.empty()) {
    qel::server::Diag("nothing to salvage: the record area of every pack in {} checks", data_dir);
    return 0;
  }
  for (const std::string& dropped : report->dropped) {
    fmt::print("dropped {}: its bytes do not check\n", dropped);
  }
  for (const std::string& pack : report->packs) {
    qel::server::Diag("salvaged {}", pack);
  }
  qel::server::Diag(
      "kept {} objects and {} removals of the salvaged packs, dropped {} records; their records "
      "are now in {:08}.pack; the server can start again",
      report->kept, report->removals, report->dropped.size(), report->records_pack);
  return 0;
}

std::atomic<bool> scrub_interrupted{false};

int ScrubOffline(const qel::server::ServerOptions& options, const std::string& rate) {
  qel::server::ScrubOptions scrub;
  if (!rate.empty()) {
    uint64_t mb = 0;
    auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), mb);
    if (ec != std::errc() || end != rate.data() + rate.size() || mb == 0 || mb > 1000000) {
      qel::server::Diag("--rate must be a whole number of megabytes per second from 1 to 1000000");
      return 2;
    }
    scrub.bytes_per_second = mb * 1000000;
  }
  // An interrupted scrub keeps its position and resumes there next time.
  std::signal(SIGINT, [](int) { scrub_interrupted = true; });
  std::signal(SIGTERM, [](int) { scrub_interrupted = true; });
  scrub.stopping = [] { return scrub_interrupted.load(); };
  scrub.report = [](std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };
  auto summary = qel::server::ScrubStores(options, scrub);
  if (!summary) {
    qel::server::Diag("{}", summary.error().message());
    return 1;
  }
  if (!summary->finished) {
    return 1;
  }
  return summary->damaged > 0 || summary->broken_versions > 0 ? 3 : 0;
}

// Every connection is a descriptor: the soft limit (often 1024) would cap connections far below
// what the server holds, so it is raised to the hard limit.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      qel::server::Diag("cannot raise the limit of open files: {}", qel::ErrnoText(errno));
    }
  }
}

int Run(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    fmt::print(stderr, "qel-server: {}\n\n{}", args.error().message(), kUsage);
    return 2;
  }
  if (args->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (args->version) {
    fmt::print("qel-server version {}\n", qel::app::Version);
    return 0;
  }
  auto fail = [](const qel::Error& e) {
    qel::server::Diag("{}", e.message());
    return 1;
  };
  if (args->migrate && args->config.empty()) {
    return Migrate(args->data);
  }
  if (args->salvage) {
    return SalvageData(args->data);
  }
  qel::server::ServerOptions options;
  options.data_dir = args->data;
  if (!args->config.empty()) {
    auto config = qel::server::LoadServerConfig(args->config);
    if (!config) {
      return fail(config.error());
    }
    options.config = std::move(*config);
  }
  for (const auto& warning : options.config.warnings) {
    qel::server::Diag("{}: {}", args->config, warning);
  }
  RaiseOpenFileLimit();
  // The URL carries a password, so it comes from a file or the environment, never from the
  // command line where every user of the machine can read it.
  if (const char* url = std::getenv("QEL_DATABASE_URL");
      url != nullptr && *url != '\0' && options.config.database.empty()) {
    if (auto checked = qel::server::CheckDatabaseUrl(url); !checked) {
      return fail(std::move(checked).error().Wrap("QEL_DATABASE_URL"));
    }
    options.config.database = url;
  }
  qel::server::S3Settings& bucket = options.config.objects;
  if (const char* key = std::getenv("QEL_S3_SECRET_KEY");
      key != nullptr && *key != '\0' && bucket.Enabled() && bucket.secret_key.empty()) {
    bucket.secret_key = key;
  }
  if (bucket.Enabled() && bucket.secret_key.empty()) {
    return fail(qel::Error(fmt::format(
        "{}: objects.secret_key is missing: set it there or in QEL_S3_SECRET_KEY", args->config)));
  }
  if (args->migrate) {
    return MoveUp(args->data, options.config);
  }
  if (args->scrub) {
    if (args->data.empty() && (options.config.database.empty() || !bucket.Enabled())) {
      return fail(
          qel::Error("scrub needs --data unless the configuration names both a database "
                     "and a bucket"));
    }
    return ScrubOffline(options, args->rate);
  }
  auto listen = qel::server::ParseListenAddress(args->listen);
  if (!listen) {
    return fail(listen.error());
  }
  options.listen = *listen;
  if (args->data.empty() && (options.config.database.empty() || !bucket.Enabled())) {
    fmt::print(stderr,
               "qel-server: --data is required unless the configuration names both a database "
               "and a bucket\n\n{}",
               kUsage);
    return 2;
  }
  std::string records = options.config.database.empty()
                            ? std::string()
                            : fmt::format(", catalogue in {}",
                                          qel::server::RedactDatabaseUrl(options.config.database));
  if (bucket.Enabled()) {
    records += fmt::format(", objects in {}/{}", bucket.endpoint, bucket.bucket);
  }

  // Signals are taken by one watcher thread; every other thread inherits the blocked mask.
  // SIGPIPE would end the process when a client goes away while its reply is written.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = qel::server::Server::Open(std::move(options));
  if (!server) {
    return fail(server.error());
  }
  fmt::print("{}\n", (*server)->port());
  std::fflush(stdout);
  qel::server::Diag("serving on {}{}{}", (*server)->BaseAddress(),
                    args->data.empty() ? std::string() : " with data in " + args->data, records);

  std::thread watcher([&] {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != SIGUSR1) {
      qel::server::Diag("stopping on signal {}, finishing requests in progress", sig);
    }
    (*server)->Stop();
  });
  auto served = (*server)->Serve();
  // Wakes the watcher when serving ended by itself; after a signal it has already returned.
  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  if (!served) {
    return fail(served.error());
  }
  qel::server::Diag("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every upload passes through buffers of up to a few hundred kilobytes. Left to its defaults,
  // the allocator maps the larger ones afresh and hands freed memory back to the system as the
  // threads' heaps shrink, so each upload paid page faults and zeroed pages again; a push of a
  // gigabyte spent about a twentieth of the server's time there. Memory stays bounded by the
  // uploads in flight.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-server: unexpected failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "qel-server: unexpected failure\n");
  }
  return 1;
}
