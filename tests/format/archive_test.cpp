// The record decoder and the archive decoder: nodes, names, streaming, and every error.
#include "qel/castore/format/archive.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "archive_builder.hpp"

#include "qel/castore/format/const.hpp"
#include "qel/castore/format/reader.hpp"

namespace qel::castore {
namespace {

using testing::Cat;
using testing::RecordWriter;
using testing::Str;
using testing::ToBytes;
using testing::Words;

// A node reduced to comparable text: kind, path, mode, owner, time, attributes and body.
std::string Describe(const Node& node) {
  // A node without attributes prints as "-", while a present but empty set would print as nothing,
  // so the two cases stay apart in the comparison.
  auto attrs = [](const std::optional<Xattrs>& x) {
    if (!x) {
      return std::string("-");
    }
    std::string out;
    for (const auto& [k, v] : *x) {
      out += k + "=" + v + ";";
    }
    return out;
  };
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::remove_cvref_t<decltype(n)>;
        // The mode is printed in octal with its type bits, so a directory of 0755 reads
        // 20000000755. The time is printed as the unsigned word stored in the archive, which makes
        // times before 1970 show up as very large numbers.
        std::string head = fmt::format("{} {:o} {}:{} {} {}", n.Name, n.Mode.bits, n.UID, n.GID,
                                       TimeToWord(n.MTime), attrs(n.Xattrs));
        if constexpr (std::is_same_v<T, NodeDirectory>) {
          return "dir " + head;
        } else if constexpr (std::is_same_v<T, NodeFile>) {
          // The body has to be read here, before the decoder is asked for the next node, because
          // that call skips whatever is left of the payload.
          auto data = ReadAll(*n.Data);
          EXPECT_TRUE(data.has_value()) << data.error().message();
          std::string body = data ? std::string(data->begin(), data->end()) : "<error>";
          EXPECT_EQ(body.size(), n.Size);
          return "file " + head + " " + body;
        } else if constexpr (std::is_same_v<T, NodeSymlink>) {
          return "symlink " + head + " -> " + n.Target;
        } else {
          return fmt::format("device {} {}:{}", head, n.Major, n.Minor);
        }
      },
      node);
}

// Decodes a whole archive, reading every file; the error, if any, ends the list as "error: …".
std::vector<std::string> DecodeAll(const Bytes& archive) {
  SpanSource src(archive);
  ArchiveDecoder dec(src);
  std::vector<std::string> out;
  for (;;) {
    // Next has three outcomes: an error, an empty optional at a proper end of the archive, or a
    // node. Nodes decoded before an error stay in the list, so tests can check how far decoding
    // got.
    auto node = dec.Next();
    if (!node) {
      out.push_back("error: " + node.error().message());
      return out;
    }
    if (!*node) {
      return out;
    }
    out.push_back(Describe(**node));
  }
}

constexpr uint32_t kDir = NodeMode::kDir;

// The root has no file name record and is reported as ".". The goodbye record closes it, and
// without that record the archive would count as cut off.
TEST(ArchiveDecoderTest, EmptyRootDirectory) {
  RecordWriter w;
  w.Add(testing::Entry(NodeMode(kDir | 0755))).Add(testing::EmptyGoodbye());
  EXPECT_EQ(DecodeAll(w.bytes()), (std::vector<std::string>{"dir . 20000000755 1000:1000 0 -"}));
}

TEST(ArchiveDecoderTest, RootRegularFile) {
  testing::TextSource data("hi");
  RecordWriter w;
  // The time of -5 ns is stored as an unsigned word and comes back as 2^64 - 5, which is
  // 18446744073709551611.
  w.Add(testing::Entry(NodeMode(0600), -5)).Add(testing::Payload(data, 2));
  EXPECT_EQ(DecodeAll(w.bytes()),
            (std::vector<std::string>{"file . 600 1000:1000 18446744073709551611 - hi"}));
}

// An archive of a root that is a link or a device ends right after the node's last record; the
// node is still yielded before the end.
TEST(ArchiveDecoderTest, RootLinkOrDeviceEndingTheInput) {
  RecordWriter link;
  link.Add(testing::Entry(NodeMode(NodeMode::kSymlink | 0777))).Add(testing::SymlinkRecord("dir"));
  EXPECT_EQ(DecodeAll(link.bytes()),
            (std::vector<std::string>{"symlink . 1000000777 1000:1000 0 - -> dir"}));

  RecordWriter dev;
  // The two type flags add up in the printed mode: 400000000 for a device and 10000000 for a
  // character device, with the permissions 666, give 410000666.
  dev.Add(testing::Entry(NodeMode(NodeMode::kDevice | NodeMode::kCharDevice | 0666)))
      .Add(testing::DeviceRecord(1, 3));
  EXPECT_EQ(DecodeAll(dev.bytes()),
            (std::vector<std::string>{"device . 410000666 1000:1000 0 - 1:3"}));
}

TEST(ArchiveDecoderTest, NestedDirectoriesNameTheirContents) {
  // Paths are joined from the names of the directories open at that point. The file "g" follows
  // the end of "d" and must come back without the "d/" prefix, which shows that a goodbye record
  // drops one level. The root's "." is not put in front of its children.
  testing::TestNode root =
      testing::Dir(".", {testing::Dir("d", {testing::File("f", "x"), testing::Dir("e", {})}),
                         testing::File("g", "yy")});
  EXPECT_EQ(DecodeAll(testing::EncodeTree(root)), (std::vector<std::string>{
                                                      "dir . 20000000755 1000:1000 0 -",
                                                      "dir d 20000000755 1000:1000 0 -",
                                                      "file d/f 644 1000:1000 0 - x",
                                                      "dir d/e 20000000755 1000:1000 0 -",
                                                      "file g 644 1000:1000 0 - yy",
                                                  }));
}

// Every node kind, attributes, owners and times survive encoding and decoding.
TEST(ArchiveDecoderTest, RoundTripOfEveryNodeKind) {
  // The body is larger than 64 KiB, and the length check in Describe compares what was read with
  // the size the node announces.
  testing::TestNode file = testing::File("file", std::string(70000, 'q'), 0640);
  file.uid = 0;
  file.gid = -1;
  // One day before 1970 plus 5 ns is -86399999999995 ns. As an unsigned word that is
  // 18446657673709551621, the number expected below.
  file.mtime = TimeFromUnix(-86400, 5);
  // The attributes are given with user.b first and come back sorted by name. The value of user.b
  // starts with a zero byte, so the length is passed explicitly. It survives because the name ends
  // at the first zero of the record and the rest belongs to the value.
  file.xattrs = {{"user.b", std::string("\0\xff", 2)}, {"user.a", ""}};
  // The pipe between "inner" and "up" leaves only a file name record in the archive. The link
  // after it must still be called "sub/up".
  testing::TestNode sub = testing::Dir(
      "sub", {testing::File("inner", ""), testing::Fifo("pipe"), testing::Symlink("up", "../file")},
      NodeMode::kSticky | 0777);
  sub.xattrs = {{"trusted.x", "1"}};
  testing::TestNode root =
      testing::Dir(".", {testing::Device("blk", false, 8, 1), testing::Device("chr", true, 4, 64),
                         file, testing::Fifo("fifo"), sub, testing::Symlink("z", "/abs/target")});
  root.mtime = TimeFromUnix(1700000000, 1);

  // Ten nodes go in and eight come out, because the two named pipes are left out. The sticky bit
  // shows in the mode of "sub" as 4000000, next to the directory bit and 777.
  EXPECT_EQ(DecodeAll(testing::EncodeTree(root)),
            (std::vector<std::string>{
                "dir . 20000000755 1000:1000 1700000000000000001 -",
                "device blk 400000660 1000:1000 0 - 8:1",
                "device chr 410000660 1000:1000 0 - 4:64",
                "file file 640 0:-1 18446657673709551621 user.a=;user.b=" +
                    std::string("\0\xff", 2) + "; " + std::string(70000, 'q'),
                "dir sub 20004000777 1000:1000 0 trusted.x=1;",
                "file sub/inner 644 1000:1000 0 - ",
                "symlink sub/up 1000000777 1000:1000 0 - -> ../file",
                "symlink z 1000000777 1000:1000 0 - -> /abs/target",
            }));
}

// This is the stream that the tree encoder leaves behind for skipped nodes: a name with no entry
// after it. Such a name is dropped both when another name follows, as with "fifo", and when the
// directory closes, as with "sock".
TEST(ArchiveDecoderTest, FileNameOfASkippedNodeIsReplacedByTheNext) {
  RecordWriter w;
  w.Add(testing::Entry(NodeMode(kDir | 0755)))
      .Add(testing::Filename("fifo"))
      .Add(testing::Filename("link"))
      .Add(testing::Entry(NodeMode(NodeMode::kSymlink | 0777)))
      .Add(testing::SymlinkRecord("a"))
      .Add(testing::Filename("sock"))
      .Add(testing::EmptyGoodbye());
  EXPECT_EQ(DecodeAll(w.bytes()), (std::vector<std::string>{
                                      "dir . 20000000755 1000:1000 0 -",
                                      "symlink link 1000000777 1000:1000 0 - -> a",
                                  }));
}

TEST(ArchiveDecoderTest, IgnoredRecordsAreSkippedAndRepeatedAttributesReplace) {
  RecordWriter w;
  // The sizes in these headers are written by hand and must match the bodies. The user record is
  // 16 bytes of header, "root" and a zero, so 21. The ACL user record is 16 bytes of header, two
  // words, "u" and a zero, so 34. The capabilities have no closing zero, so two bytes of data make
  // 18. The tail's offset of 0 is accepted too, so the decoder does not compare it with the real
  // distance.
  w.Add(testing::Entry(NodeMode(kDir | 0755)))
      .Add(FormatUser{{21, CaFormatUser}, "root"})
      .Add(FormatGroup{{21, CaFormatGroup}, "root"})
      .Add(testing::XAttr("user.a", "old"))
      .Add(FormatACLUser{{34, CaFormatACLUser}, 1, 7, "u"})
      .Add(FormatACLGroup{{34, CaFormatACLGroup}, 1, 7, "g"})
      .Add(FormatACLGroupObj{{24, CaFormatACLGroupObj}, 7})
      .Add(FormatACLDefault{{48, CaFormatACLDefault}, 1, 2, 3, 4})
      .Add(FormatFCaps{{18, CaFormatFCaps}, "ab"})
      .Add(FormatSELinux{{20, CaFormatSELinux}, "lab"})
      .Add(testing::XAttr("user.a", "new"))
      .Add(testing::EmptyGoodbye(0));
  EXPECT_EQ(DecodeAll(w.bytes()),
            (std::vector<std::string>{"dir . 20000000755 1000:1000 0 user.a=new;"}));
}

TEST(ArchiveDecoderTest, UnreadPayloadIsSkipped) {
  testing::TestNode root =
      testing::Dir(".", {testing::File("a", std::string(10000, 'a')), testing::File("b", "bee")});
  Bytes archive = testing::EncodeTree(root);
  SpanSource src(archive);
  ArchiveDecoder dec(src);
  std::vector<std::string> names;
  for (;;) {
    auto node = dec.Next();
    ASSERT_TRUE(node.has_value()) << node.error().message();
    if (!*node) {
      break;
    }
    if (auto* f = std::get_if<NodeFile>(&**node)) {
      names.push_back(f->Name);
      if (f->Name == "b") {
        auto data = ReadAll(*f->Data);
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(*data, ToBytes("bee"));
      } else {
        Bytes some(10);
        // 9990 bytes of "a" are still unread when Next is called again. The decoder must skip
        // exactly that many, or it would take file content for the header of the next record.
        ASSERT_TRUE(ReadFull(*f->Data, some).has_value());  // read a little, leave the rest
      }
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// A source of `size` generated bytes that counts what has been taken from it.
class GeneratedSource : public ByteSource {
 public:
  GeneratedSource(Bytes prefix, uint64_t size) : prefix_(std::move(prefix)), size_(size) {}
  // Serves the prefix first and then bytes made from the running position, so a huge body needs no
  // memory. Once prefix and body are used up it returns 0, which readers take as the end of input.
  Result<size_t> Read(MutableByteSpan buf) override {
    size_t n = 0;
    while (n < buf.size() && taken_ < prefix_.size() + size_) {
      buf[n++] = taken_ < prefix_.size() ? prefix_[taken_] : static_cast<uint8_t>(taken_);
      ++taken_;
    }
    return n;
  }
  uint64_t taken() const { return taken_; }

 private:
  Bytes prefix_;
  uint64_t size_;
  uint64_t taken_ = 0;
};

TEST(ArchiveDecoderTest, PayloadIsStreamedNotBuffered) {
  constexpr uint64_t kSize = uint64_t{1} << 30;
  RecordWriter w;
  // Only the header of the payload is written, as raw words. Adding a payload record would encode
  // its gigabyte of content into the sink.
  w.Add(testing::Entry(NodeMode(0644))).Raw(Words({16 + kSize, CaFormatPayload}));
  GeneratedSource src(w.bytes(), kSize);
  ArchiveDecoder dec(src);
  auto node = dec.Next();
  ASSERT_TRUE(node.has_value()) << node.error().message();
  ASSERT_TRUE(node->has_value());
  auto* f = std::get_if<NodeFile>(&**node);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Size, kSize);
  // The entry takes 64 bytes and the payload header 16, so 80 bytes are needed to yield the node.
  // The bound leaves room for some reading ahead but not for the body.
  EXPECT_LE(src.taken(), 4096u);
  Bytes buf(1 << 20);
  ASSERT_TRUE(ReadFull(*f->Data, buf).has_value());
  // After 1 MiB of the body has been read, the source may have given up those bytes, the 80 before
  // them and at most 4096 more.
  EXPECT_LE(src.taken(), 80u + (1 << 20) + 4096);
}

TEST(ArchiveDecoderTest, UnsafeFileNamesAreRejected) {
  struct Case {
    const char* name;
    std::string file_name;
    std::string message;
  } cases[] = {
      {"empty", "", "invalid archive format : unsafe file name ''"},
      {"dot", ".", "invalid archive format : unsafe file name '.'"},
      {"dot dot", "..", "invalid archive format : unsafe file name '..'"},
      {"slash", "a/b", "invalid archive format : unsafe file name 'a/b'"},
      {"leading slash", "/etc", "invalid archive format : unsafe file name '/etc'"},
      // Refused names are printed escaped and capped, so an archive cannot write control
      // sequences to the terminal or flood it.
      {"zero byte", std::string("a\0b", 3), "invalid archive format : unsafe file name 'a\\x00b'"},
      {"control bytes and a quote", "x/\x1b[2J\n\t'\\\x7f",
       "invalid archive format : unsafe file name 'x/\\x1b[2J\\n\\t\\'\\\\\\x7f'"},
      {"long name", "/" + std::string(300, 'a'),
       "invalid archive format : unsafe file name '/" + std::string(199, 'a') + "'..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWriter w;
    // The entry after the name has no payload. A decoder that let the name through would therefore
    // end with "unexpected EOF" and fail the comparison. The two results expected are the root
    // directory and the refusal of the name. In the longest case the message shows the first 200
    // bytes, the slash and 199 letters, and then dots.
    w.Add(testing::Entry(NodeMode(kDir | 0755)))
        .Add(testing::Filename(c.file_name))
        .Add(testing::Entry(NodeMode(0644)));
    std::vector<std::string> all = DecodeAll(w.bytes());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1], "error: " + c.message);
  }
}

// A stream that stops at a record boundary is a whole archive only once its root directory was
// closed; anything shorter lost part of the tree.
// No file system lets a path name reach deeper than PATH_MAX; a stream that nests directory in
// directory beyond it would make every later name, and all of them together, grow without end.
TEST(ArchiveDecoderTest, PathsLongerThanAFileSystemReachesAreRejected) {
  const std::string e255(255, 'e');
  struct Case {
    const char* name;
    std::vector<std::string> dirs;  // nested, each in the one before
    std::string last;               // how what the decoder yields last begins
  };
  // Sixteen names of 255 bytes and their fifteen separators make 4095 bytes.
  std::vector<std::string> fits(16, e255);
  // The last name grows to 256 bytes and the whole path to 4096, the longest that is accepted. The
  // limit is on the path, since a single name of 256 bytes passes.
  fits.back() += "f";
  std::vector<std::string> over = fits;
  // One more byte makes 4097, the shortest path that is refused.
  over.back() += "o";
  std::string fits_path = fits[0];
  for (size_t i = 1; i < fits.size(); ++i) {
    fits_path += "/" + fits[i];
  }
  const std::string over_path = fits_path + "o";
  const Case cases[] = {
      {"4096 bytes", fits, "dir " + fits_path + " "},
      {"4097 bytes", over,
       "error: invalid archive format : path '" + over_path.substr(0, 200) +
           "'... longer than 4096 bytes"},
      {"one name of 4097 bytes",
       {std::string(4097, 'n')},
       "error: invalid archive format : path '" + std::string(200, 'n') +
           "'... longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWriter w;
    w.Add(testing::Entry(NodeMode(kDir | 0755)));
    for (const std::string& dir : c.dirs) {
      w.Add(testing::Filename(dir)).Add(testing::Entry(NodeMode(kDir | 0755)));
    }
    // One goodbye closes each nested directory and one more closes the root, hence the "<=".
    // Goodbyes yield no node, so when the path fits, the last result is the deepest directory.
    // When it does not, decoding stops before reaching them.
    for (size_t i = 0; i <= c.dirs.size(); ++i) {
      w.Add(testing::EmptyGoodbye());
    }
    std::vector<std::string> all = DecodeAll(w.bytes());
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().starts_with(c.last)) << all.back();
  }
}

TEST(ArchiveDecoderTest, StreamEndingInsideAnOpenDirectoryFails) {
  testing::TextSource data("x");
  const FormatEntry dir = testing::Entry(NodeMode(kDir | 0755));
  const FormatEntry file = testing::Entry(NodeMode(0644));
  // An empty stream is a proper end with no nodes, as no directory was opened. A root entry alone
  // does not even yield the root: attributes could still follow, so the decoder needs another
  // record before it can hand the node out. Once a file name follows, the root is yielded and the
  // missing goodbye shows up as an error at the end.
  struct Case {
    const char* name;
    Bytes archive;
    std::vector<std::string> want;  // the nodes, then "error: ..." or nothing
  } cases[] = {
      {"empty stream", {}, {}},
      {"closed root",
       RecordWriter().Add(dir).Add(testing::EmptyGoodbye()).bytes(),
       {"dir . 20000000755 1000:1000 0 -"}},
      {"root entry alone", RecordWriter().Add(dir).bytes(), {"error: unexpected EOF"}},
      {"stops after the first file's payload",
       RecordWriter()
           .Add(dir)
           .Add(testing::Filename("f"))
           .Add(file)
           .Add(testing::Payload(data, 1))
           .bytes(),
       {"dir . 20000000755 1000:1000 0 -", "file f 644 1000:1000 0 - x", "error: unexpected EOF"}},
      {"child closed, root open",
       RecordWriter()
           .Add(dir)
           .Add(testing::Filename("d"))
           .Add(dir)
           .Add(testing::EmptyGoodbye())
           .bytes(),
       {"dir . 20000000755 1000:1000 0 -", "dir d 20000000755 1000:1000 0 -",
        "error: unexpected EOF"}},
      {"nested and closed",
       RecordWriter()
           .Add(dir)
           .Add(testing::Filename("d"))
           .Add(dir)
           .Add(testing::EmptyGoodbye())
           .Add(testing::EmptyGoodbye())
           .bytes(),
       {"dir . 20000000755 1000:1000 0 -", "dir d 20000000755 1000:1000 0 -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAll(c.archive), c.want);
  }
}

TEST(ArchiveDecoderTest, StructuralErrors) {
  testing::TextSource five("12345");
  FormatEntry file = testing::Entry(NodeMode(0644));
  FormatEntry dir = testing::Entry(NodeMode(kDir | 0755));
  FormatXAttr no_zero;
  // The size covers 16 bytes of header, the four letters and a closing zero. The record is well
  // formed in length and lacks only the zero that separates name from value.
  no_zero.Header.Size = 21;
  no_zero.NameAndValue = "abcd";
  FormatGoodbye wrong_tail = testing::EmptyGoodbye();
  wrong_tail.Items[0].Hash = 1;

  // The messages are compared whole, so those ending after the colon stand for errors that carry
  // no detail. In the last case the header declares 26 bytes, which is 10 of content, and only 3
  // follow.
  struct Case {
    const char* name;
    Bytes archive;
    std::string message;
  } cases[] = {
      {"entry after entry", RecordWriter().Add(file).Add(file).bytes(),
       "invalid archive format : "},
      {"xattr without entry", RecordWriter().Add(testing::XAttr("a", "b")).bytes(),
       "invalid archive format : "},
      {"xattr without zero byte", RecordWriter().Add(file).Add(no_zero).bytes(),
       "invalid archive format : "},
      {"symlink without entry", RecordWriter().Add(testing::SymlinkRecord("a")).bytes(),
       "invalid archive format : "},
      {"device without entry", RecordWriter().Add(testing::DeviceRecord(1, 2)).bytes(),
       "invalid archive format : "},
      {"payload without entry", RecordWriter().Add(testing::Payload(five, 5)).bytes(),
       "invalid archive format : "},
      {"goodbye without tail marker", RecordWriter().Add(dir).Add(wrong_tail).bytes(),
       "invalid archive format : tail marker not found"},
      {"index header in archive",
       RecordWriter().Add(FormatIndex{{48, CaFormatIndex}, CaFormatSHA512256, 1, 2, 3}).bytes(),
       "unsupported element FormatIndex in archive"},
      {"chunk table in archive", RecordWriter().Add(dir).Add(FormatTable{}).bytes(),
       "unsupported element FormatTable in archive"},
      {"entry cut off before its body",
       RecordWriter().Add(dir).Add(testing::Filename("x")).Add(file).bytes(), "unexpected EOF"},
      {"entry and attribute cut off", RecordWriter().Add(file).Add(testing::XAttr("a", "")).bytes(),
       "unexpected EOF"},
      {"unread payload cut off",
       RecordWriter()
           .Add(dir)
           .Add(testing::Filename("x"))
           .Add(file)
           .Raw(Words({26, CaFormatPayload}))
           .Raw(ToBytes("abc"))
           .bytes(),
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource src(c.archive);
    ArchiveDecoder dec(src);
    Result<std::optional<Node>> node;
    // Stops at the first error or at a proper end. An end without an error leaves a value in the
    // result, which the assertion below reports as a failure. Because payloads stay unread, a cut
    // in one must be noticed while skipping it.
    do {
      node = dec.Next();  // leaves every payload unread
    } while (node && node->has_value());
    ASSERT_FALSE(node.has_value()) << "decoding succeeded";
    EXPECT_EQ(node.error().message(), c.message);
  }
}

TEST(ArchiveDecoderTest, ReadingATruncatedPayloadFails) {
  struct Case {
    const char* name;
    std::function<Result<uint64_t>(ByteSource&)> read;
  };
  // Both ways of reading must report the cut. If the payload simply ended after its 3 bytes, it
  // would look like a complete, shorter file.
  const Case cases[] = {
      {"read into a buffer",
       [](ByteSource& s) -> Result<uint64_t> {
         QEL_TRY_ASSIGN(Bytes data, ReadAll(s));
         return data.size();
       }},
      // Copy takes the bytes the source lends, straight from the input's memory.
      {"copied from where they are",
       [](ByteSource& s) {
         VectorSink sink;
         return Copy(sink, s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWriter w;
    w.Add(testing::Entry(NodeMode(0644))).Raw(Words({26, CaFormatPayload})).Raw(ToBytes("abc"));
    SpanSource src(w.bytes());
    ArchiveDecoder dec(src);
    // This call succeeds although 7 of the 10 declared bytes are missing, because the node is
    // handed out before its content is touched. The error appears only when the data is read.
    auto node = dec.Next();
    ASSERT_TRUE(node.has_value() && node->has_value());
    auto data = c.read(*std::get<NodeFile>(**node).Data);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().message(), "unexpected EOF");
  }
}

// Record-level checks, on raw bytes.
TEST(FormatDecoderTest, Errors) {
  // The largest signed 64-bit value, 9223372036854775807 in the messages. Names of this size are
  // refused with a range error although no body follows, so the size is checked before the body is
  // read. A goodbye record of this size gets past that check and fails with "unexpected EOF" when
  // its items run out.
  const uint64_t kHuge = 0x7fffffffffffffff;
  // Sizes count the 16 bytes of header. A goodbye of 39 bytes is one short of a single 24-byte
  // item. The one of 64 bytes holds two items with the marker in the first, and it is refused
  // because only the last item may be the tail. A file name of 16 bytes has no room for its
  // closing zero. The cut header is 15 bytes long, one less than a header needs.
  struct Case {
    const char* name;
    Bytes input;
    std::string message;
  } cases[] = {
      {"entry of size 72 with a valid start",
       Cat({Words({72, CaFormatEntry, TarFeatureFlags, 0100644, 0, 0, 0, 0, 0})}),
       "invalid archive format : "},
      {"entry of size 8", Words({8, CaFormatEntry}), "invalid archive format : "},
      {"device of size 40", Words({40, CaFormatDevice, 1, 2, 3}), "invalid archive format : "},
      {"goodbye without items", Words({16, CaFormatGoodbye}),
       "invalid archive format : tail marker not found"},
      {"goodbye shorter than one item", Words({39, CaFormatGoodbye, 0, 0}),
       "invalid archive format : tail marker not found"},
      {"goodbye whose last item is no tail",
       Words({64, CaFormatGoodbye, 1, 2, CaFormatGoodbyeTailMarker, 3, 4, 5}),
       "invalid archive format : tail marker not found"},
      {"table of size 0", Words({0, CaFormatTable}),
       "invalid archive format : expected size MAX_UINT64 in format table"},
      {"table whose tail has no marker", Words({kFormatTableSize, CaFormatTable, 0, 0, 48, 56, 1}),
       "invalid archive format : tail marker not found"},
      {"table whose tail does not start with 0",
       Words({kFormatTableSize, CaFormatTable, 0, 1, 48, 56, CaFormatTableTailMarker}),
       "invalid archive format : tail marker not found"},
      {"unknown type", Words({16, 0x123abc}), "unsupported header type 123abc"},
      {"acl default user", Words({16, CaFormatACLDefaultUser}),
       "unsupported header type bdf03df9bd010a91"},
      {"header cut off", Bytes(15, 1), "unexpected EOF"},
      {"entry cut off", Words({64, CaFormatEntry, 1, 2}), "unexpected EOF"},
      {"file name cut off", Cat({Words({20, CaFormatFilename}), Bytes{'a'}}), "unexpected EOF"},
      {"table cut off", Words({kFormatTableSize, CaFormatTable, 100}), "unexpected EOF"},
      {"goodbye cut off", Words({kHuge, CaFormatGoodbye, 1, 2, 3}), "unexpected EOF"},
      {"record below its header", Words({15, CaFormatPayload}),
       "invalid archive format : record size 15 out of range for type 8b9e1d93d6dcffc9"},
      {"file name without its zero", Words({16, CaFormatFilename}),
       "invalid archive format : record size 16 out of range for type 6dbb6ebcb3161f0b"},
      {"huge file name", Words({kHuge, CaFormatFilename}),
       "invalid archive format : record size 9223372036854775807 out of range for type "
       "6dbb6ebcb3161f0b"},
      {"huge xattr", Words({(16 << 20) + 1, CaFormatXAttr}),
       "invalid archive format : record size 16777217 out of range for type b8157091f80bc486"},
      {"acl user below its fixed part", Words({32, CaFormatACLUser, 1, 2}),
       "invalid archive format : record size 32 out of range for type 297dc88b2ef12faf"},
      {"acl group below its fixed part", Words({20, CaFormatACLGroup, 1, 2}),
       "invalid archive format : record size 20 out of range for type 36f2acb56cb3dd0b"},
      {"huge fcaps", Words({kHuge, CaFormatFCaps}),
       "invalid archive format : record size 9223372036854775807 out of range for type "
       "f7267db0afed0629"},
      {"group obj below its header", Words({8, CaFormatACLGroupObj}),
       "invalid archive format : record size 8 out of range for type 23047110441f38f3"},
      {"goodbye below its header", Words({0, CaFormatGoodbye}),
       "invalid archive format : record size 0 out of range for type dfd35c5e8327c403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource src(c.input);
    FormatDecoder dec(src);
    auto rec = dec.Next();
    // The message is built only if decoding succeeded, so looking into the result there is valid.
    ASSERT_FALSE(rec.has_value()) << "decoded a " << (*rec ? RecordName(**rec) : "nothing");
    EXPECT_EQ(rec.error().message(), c.message);
  }
}

TEST(FormatDecoderTest, StringsDropTheirLastByteUnchecked) {
  // 16 bytes of header and 3 of text make 19. The last byte is taken as the terminator whatever
  // its value, so "abX" gives "ab".
  Bytes input = Cat({Words({19, CaFormatSymlink}), ToBytes("abX")});
  SpanSource src(input);
  FormatDecoder dec(src);
  auto rec = dec.Next();
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_EQ(std::get<FormatSymlink>(**rec).Target, "ab");
}

TEST(FormatDecoderTest, SourceErrorsPassThrough) {
  class Broken : public ByteSource {
   public:
    // The source fails on the first read. Its message must arrive unchanged and must not be turned
    // into "unexpected EOF", which is kept for input that ends too early.
    Result<size_t> Read(MutableByteSpan) override { return Fail("connection reset"); }
  } broken;
  FormatDecoder dec(broken);
  auto rec = dec.Next();
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().message(), "connection reset");
}

TEST(FormatDecoderTest, EmptyInputHasNoRecord) {
  // Input that ends exactly between records is a success with no record, unlike the 15 bytes of a
  // cut header above. Whether the archive is complete at that point is decided one level up, by
  // the archive decoder.
  SpanSource src(ByteSpan{});
  FormatDecoder dec(src);
  auto rec = dec.Next();
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->has_value());
}

}  // namespace
}  // namespace qel::castore
