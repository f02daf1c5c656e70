#pragma once

#include <string>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/config/config.hpp"

// The download routine shared by clone, pull and reset: look a committed version up, rebuild its
// files from the chunk service into a directory and record it there in the manifest.
namespace qel::cmd {

struct downloadOptions {
  std::string token;    // used as given; empty means the configured token
  std::string name;     // <domain>.<biz>.<project>
  std::string version;  // empty: the latest version of the branch
  std::string branch;
  std::string system;     // "current" or empty: the client's own system
  std::string localPath;  // target directory, relative to the working directory or absolute
  int parallel = 10;      // chunk fetchers running at once; at least 1
  bool quiet = false;     // no progress bar
  // Take the chunks the version shares with a local tree from that tree instead of the chunk
  // service: `seedDir` when given, else the target directory itself.
  bool seed = true;
  std::string seedDir;
  // pull and reset: an entry that a node of another kind must replace - a directory where a
  // link or device goes, anything but a directory where a directory goes - is removed only when
  // the directory's entry record shows that it holds what the version held before put there, or
  // in any case with `mirror` (--delete); otherwise the download fails naming it, with nothing
  // removed. Off (clone): such an entry fails the download, as a plain extraction does.
  bool replaceHeld = false;
  bool mirror = false;
};

// Fetches the version `opt` names into `opt.localPath`, from the services `config` names, and
// then stores its manifest there.
//
// Entries of the version replace entries of the same name in the directory; nothing else is
// removed, and the directory's own `.qel` is never written from the archive. A version whose
// root is not a directory is refused before anything is written. Before the first change the
// directory gets the incomplete mark (manifest::MarkIncomplete); after the whole archive was
// extracted, the file system is flushed to disk, the manifest stored, the mark removed and the
// directory's archived times put back. On any failure the files written so far stay (none
// truncated under its final name), the previous manifest (if any) is left as it was, and so is
// the mark.
//
// Errors, in the order they are checked: "invalid <domain>.<biz>.<project> pattern"; "invalid
// --parallel <n>: must be at least 1"; "unsupported system <s>"; the metadata service's; "<name>:
// <version>@<branch> is not commited" for a version that is not committed; the index and chunk
// services'; the extraction's (Interrupted when `ctx` is cancelled first), among them, with
// `replaceHeld`, "cannot replace <path> by a <symbolic link|device|directory>: <entry> is not what
// the previous version put there (--delete replaces it)" or "...: no entry record shows what the
// previous version put at <path> (--delete replaces it)"; the mark's, the flush's ("syncfs <dir>:
// <reason>") and the manifest store's.
// With `seed`, chunks found in the seed tree are read from it (each checked against its ID when
// read, so a tree that changed meanwhile costs downloads, never a wrong result); a tree that
// holds a download's entry record is laid out as that record describes it, when the record
// describes a stream at all (castore::CheckRecord, against the version's index when it names
// that version; a verbose line names one that does not). Bytes are taken without hashing only
// from a record that no one but the user running this may have written. A chunk listed more than
// once is fetched once. After the extraction, one verbose line tells where the chunks came from.
//
// The record written holds one entry per path however the stream repeats itself, and the
// version's chunk list only when those entries lay the stream out and it is cut no finer than a
// push cuts: it grows with the entries, never with the index alone.
// Prints nothing but the progress bar (on standard error) and verbose lines. Blocks until every
// thread it started has ended; the chunk store is closed on every way out.
Result<void> download(const Context& ctx, const config::Config& config, const downloadOptions& opt);

// Refuses a worker count below 1, which would leave a transfer waiting for ever:
// "invalid --parallel <n>: must be at least 1".
Result<void> CheckParallel(int parallel);

}  // namespace qel::cmd
