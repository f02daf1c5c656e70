// verify with the real qel against a real qel-server on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "crafted.hpp"
#include "fixture.hpp"
#include "tree.hpp"

#include "qel/castore/format/types.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;
using qel::testing::WriteFile;

// Rewrites a file's bytes and puts its times back, so only the content differs.
void RewriteKeepingTime(const std::string& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  WriteFile(path, content);
  SetMtime(path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A download leaves a record of the version's entries; without it verify reads the whole
// version. Both ways must reach the same verdicts.
enum class Record { Kept, Removed };

void Prepare(const std::string& dir, Record record) {
  if (record == Record::Removed) {
    ASSERT_TRUE(fs::remove(dir + "/.qel/entries")) << dir;
  }
}

TEST_F(TransferTest, VerifyOfAFreshCloneIsClean) {
  MakeSampleTree(Path("work/src"));
  // Owners and attributes are not restored by a download, nor the mode and time of a file
  // archived with the epoch as its time, yet the clone verifies clean. (Where the test may not
  // give a file away or set an attribute, the tree simply has neither.)
  (void)::lchown(Path("work/src/README").c_str(), 12345, 12345);
  (void)::setxattr(Path("work/src/README").c_str(), "user.origin", "pushed", 6, 0);
  SetMtime(Path("work/src/bin/tool"), 0);
  Push("src", "0.0.1");

  const std::string clean = "x.y.z:0.0.1@prod: no differences\n";
  for (Record record : {Record::Kept, Record::Removed}) {
    SCOPED_TRACE(record == Record::Kept ? "with the entry record" : "without it");
    const std::string dir = record == Record::Kept ? "kept" : "removed";
    ASSERT_EQ(Qel({"clone", "x.y.z", "-d", dir}).status, 0);
    Prepare(Path("work/" + dir), record);

    const size_t mark = Mark();
    Outcome here = Qel({"verify"}, {.cwd = Path("work/" + dir)});
    EXPECT_EQ(here.status, 0) << here.out;
    EXPECT_EQ(here.out, clean);
    EXPECT_EQ(here.err, "");
    // With the record, the chunks of an unchanged tree are all found locally.
    const size_t fetched = Count(RequestsSince(mark), "GET", "/chunk/");
    if (record == Record::Kept) {
      EXPECT_EQ(fetched, 0u);
    } else {
      EXPECT_GT(fetched, 0u);
    }
    Outcome strict = Qel({"verify", "-d", dir, "--strict"});
    EXPECT_EQ(strict.status, 0) << strict.out;
    EXPECT_EQ(strict.out, clean);
  }
}

TEST_F(TransferTest, VerifyNamesEveryLocalChange) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");

  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;
    std::vector<std::string> flags;
    int status;
    std::string out;
  };
  const std::string clean = "x.y.z:0.0.1@prod: no differences\n";
  const Case cases[] = {
      {"content of the same length",
       [](const std::string& d) { RewriteKeepingTime(d + "/README", "SAMPLE tree, variant 0\n"); },
       {},
       1,
       "changed README (content)\n"},
      {"content of another length",
       [](const std::string& d) { RewriteKeepingTime(d + "/bin/tool", "#!/bin/sh\n"); },
       {},
       1,
       "changed bin/tool (content)\n"},
      {"mode",
       [](const std::string& d) { ::chmod((d + "/secret.key").c_str(), 0644); },
       {},
       1,
       "changed secret.key (mode)\n"},
      {"mode of a directory",
       [](const std::string& d) { ::chmod((d + "/data").c_str(), 0755); },
       {},
       1,
       "changed data (mode)\n"},
      {"mtime",
       [](const std::string& d) { SetMtime(d + "/README", 1600000000, 0); },
       {},
       1,
       "changed README (mtime)\n"},
      {"symbolic link target",
       [](const std::string& d) {
         fs::remove(d + "/data/readme-link");
         fs::create_symlink("../bin/tool", d + "/data/readme-link");
       },
       {},
       1,
       "changed data/readme-link (link target)\n"},
      {"file replaced by a directory",
       [](const std::string& d) {
         fs::remove(d + "/empty");
         fs::create_directories(d + "/empty/inside");
       },
       {"--strict"},
       1,
       "changed empty (type)\n"},
      {"deleted file",
       [](const std::string& d) { fs::remove(d + "/bin/tool"); },
       {},
       1,
       "missing bin/tool\n"},
      {"deleted directory",
       [](const std::string& d) { fs::remove_all(d + "/data"); },
       {},
       1,
       "missing data\n"},
      {"extra file without --strict",
       [](const std::string& d) { WriteFile(d + "/new.txt", "new\n"); },
       {},
       0,
       clean},
      {"extra file with --strict",
       [](const std::string& d) { WriteFile(d + "/new.txt", "new\n"); },
       {"--strict"},
       1,
       "extra new.txt\n"},
      {"named pipe with --strict",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0); },
       {"--strict"},
       1,
       "extra pipe\n"},
      {"extra directory with --strict",
       [](const std::string& d) { WriteFile(d + "/data/more/deeper/f", "f\n"); },
       {"--strict"},
       1,
       "extra data/more\n"},
      {"several changes, in walk order",
       [](const std::string& d) {
         ::chmod((d + "/secret.key").c_str(), 0640);
         fs::remove(d + "/bin/tool");
         RewriteKeepingTime(d + "/data/large.txt", "short\n");
         WriteFile(d + "/bin/extra", "x\n");
       },
       {"--strict"},
       1,
       "extra bin/extra\nmissing bin/tool\nchanged data/large.txt (content)\n"
       "changed secret.key (mode)\n"},
  };
  int n = 0;
  for (Record record : {Record::Kept, Record::Removed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (record == Record::Kept ? ", with the entry record" : ", without it"));
      const std::string dir = "c" + std::to_string(n++);
      ASSERT_EQ(Qel({"clone", "x.y.z", "-d", dir}).status, 0);
      Prepare(Path("work/" + dir), record);
      c.change(Path("work/" + dir));
      std::vector<std::string> args = {"verify", "-d", dir};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      Outcome r = Qel(args);
      EXPECT_EQ(r.status, c.status) << r.out;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(TransferTest, VerifyFetchesOnlyTheChunksOfWhatChanged) {
  // About 200 chunks of content that no two places share.
  constexpr int kFiles = 64;
  fs::create_directories(Path("work/src/files"));
  for (int i = 0; i < kFiles; ++i) {
    WriteRandomFile(Path("work/src/files/f" + std::to_string(100 + i)), 200 * 1024,
                    static_cast<uint64_t>(i) + 1);
  }
  Push("src", "0.0.1");

  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;
    std::string out;
    size_t most_fetched;
  };
  // A change of a file's bytes touches one chunk, two where it straddles a cut; a change of its
  // entry also touches the chunk before, which holds the end of the previous file. An entry gone
  // changes the chunks on both sides of the gap and the directory's goodbye table at its end.
  const Case cases[] = {
      {"one byte in the middle of a file",
       [](const std::string& d) {
         const std::string path = d + "/files/f117";
         std::string bytes = ReadFile(path);
         bytes[bytes.size() / 2] ^= 0x5a;
         RewriteKeepingTime(path, bytes);
       },
       "changed files/f117 (content)\n", 2},
      {"a whole file gone", [](const std::string& d) { fs::remove(d + "/files/f140"); },
       "missing files/f140\n", 3},
      {"a file's time", [](const std::string& d) { SetMtime(d + "/files/f150", 1000000000); },
       "changed files/f150 (mtime)\n", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "c" + std::to_string(n++);
    const size_t clone_mark = Mark();
    ASSERT_EQ(Qel({"clone", "x.y.z", "-d", dir}).status, 0);
    ASSERT_GT(Count(RequestsSince(clone_mark), "GET", "/chunk/"), 150u);
    c.change(Path("work/" + dir));

    const size_t mark = Mark();
    Outcome r = Qel({"verify", "-d", dir});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_LE(Count(RequestsSince(mark), "GET", "/chunk/"), c.most_fetched);
  }
}

// The entry of `name` in `r`.
castore::RecordedEntry& EntryOf(castore::DownloadRecord& r, const std::string& name) {
  for (castore::RecordedEntry& e : r.Entries) {
    if (e.Name == name) {
      return e;
    }
  }
  ADD_FAILURE() << name << " not recorded";
  static castore::RecordedEntry none;
  return none;
}

// Anyone who may write to a fetched directory may rewrite its entry record to describe a tree
// they tampered with. What verify reports still comes from the version's own bytes: a record that
// does not describe the version is ignored, as the verbose log says, and one that does decides
// only which chunks are read locally.
TEST_F(TransferTest, VerifyIsNotFooledByARewrittenRecord) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  MakeSampleTree(Path("work/other"), 2);
  Push("other", "0.0.2");
  ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.2", "-d", "other-clone"}).status, 0);
  const castore::DownloadRecord other = RecordOf(Path("work/other-clone"));

  const auto add_setuid = [](const std::string& d, castore::DownloadRecord& r) {
    ASSERT_EQ(::chmod((d + "/bin/tool").c_str(), 04755), 0);
    EntryOf(r, "bin/tool").Mode.bits |= castore::NodeMode::kSetuid;
  };
  const auto point_link_at_shadow = [](const std::string& d, castore::DownloadRecord& r) {
    fs::remove(d + "/data/readme-link");
    fs::create_symlink("/etc/shadow", d + "/data/readme-link");
    EntryOf(r, "data/readme-link").Target = "/etc/shadow";
  };
  const auto remove_key = [](const std::string& d, castore::DownloadRecord& r) {
    fs::remove(d + "/secret.key");
    std::erase_if(r.Entries, [](const auto& e) { return e.Name == "secret.key"; });
  };
  struct Case {
    std::string name;
    // Tampers with the tree at `dir` and rewrites its record `r` to match.
    std::function<void(const std::string& dir, castore::DownloadRecord& r)> tamper;
    std::string out;
    // Why the verbose log says the record is ignored; empty: the record is used.
    std::string ignored;
  };
  const Case cases[] = {
      {"a setuid bit added", add_setuid, "changed bin/tool (mode)\n", ""},
      {"a link pointed at /etc/shadow", point_link_at_shadow,
       "changed data/readme-link (link target)\n",
       "its entries do not lay out the stream of its chunks"},
      {"a file removed", remove_key, "missing secret.key\n",
       "its entries do not lay out the stream of its chunks"},
      {"the chunk list swapped",
       [](const std::string& d, castore::DownloadRecord& r) {
         RewriteKeepingTime(d + "/README", "SAMPLE tree, variant 0\n");
         ASSERT_GE(r.Chunks.size(), 2u);
         std::swap(r.Chunks[0], r.Chunks[1]);
       },
       "changed README (content)\n", "its chunk list is not the version's index"},
      {"the record of another version",
       [&](const std::string& d, castore::DownloadRecord& r) {
         RewriteKeepingTime(d + "/README", "sample tree, variant 2\n");
         r = other;
       },
       "changed README (content)\n", "its chunk list is not the version's index"},
      {"all of it at once",
       [&](const std::string& d, castore::DownloadRecord& r) {
         add_setuid(d, r);
         point_link_at_shadow(d, r);
         remove_key(d, r);
       },
       "changed bin/tool (mode)\nchanged data/readme-link (link target)\nmissing secret.key\n",
       "its entries do not lay out the stream of its chunks"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "c" + std::to_string(n++);
    const std::string dir = Path("work/" + name);
    ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.1", "-d", name}).status, 0);
    castore::DownloadRecord record = RecordOf(dir);
    c.tamper(dir, record);
    // Its digest of the stream's own bytes would give the rewriting away.
    record.Metadata.reset();
    WriteRecord(dir, record);

    Outcome r = Qel({"verify", "-d", name});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, c.out);
    Outcome verbose = Qel({"--verbose", "verify", "-d", name});
    const std::string ignored = "[V] entry record of x.y.z:0.0.1@prod ignored: " + c.ignored +
                                ": reading the whole version (slower)\n";
    if (c.ignored.empty()) {
      EXPECT_EQ(verbose.out.find("ignored"), std::string::npos) << verbose.out;
    } else {
      EXPECT_NE(verbose.out.find(ignored), std::string::npos) << verbose.out;
    }
  }
}

TEST_F(TransferTest, VerifyWithoutAManifestFailsAsPullDoes) {
  fs::create_directories(Path("work/plain"));
  Outcome pull = Qel({"pull"}, {.cwd = Path("work/plain")});
  Outcome verify = Qel({"verify"}, {.cwd = Path("work/plain")});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.out,
            Failure("verify", Path("work/plain") + "/.qel/manifest.json is not exists"));
  EXPECT_EQ(pull.out, Failure("pull", Path("work/plain") + "/.qel/manifest.json is not exists"));
}

}  // namespace
}  // namespace qel::e2e
