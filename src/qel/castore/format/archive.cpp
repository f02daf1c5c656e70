#include "qel/castore/format/archive.hpp"

#include <string_view>
#include <type_traits>

#include "qel/base/core/path.hpp"

namespace qel::castore {

namespace {

// Names become path elements under the extraction root, so anything that could climb out of
// it or alias another path is refused. A zero byte would cut the name short at the system call.
bool SafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// What one Next call has collected for the node it is building.
struct Collected {
  std::optional<FormatEntry> entry;
  std::string name;
  std::optional<Xattrs> xattrs;
  std::optional<FormatSymlink> symlink;
  std::optional<FormatDevice> device;
};

template <class T>
void FillCommon(T& node, const FormatEntry& e, std::string path, std::optional<Xattrs> xattrs) {
  node.Name = std::move(path);
  node.UID = e.UID;
  node.GID = e.GID;
  node.Mode = e.Mode;
  node.MTime = e.MTime;
  node.Xattrs = std::move(xattrs);
}

}  // namespace

Result<std::optional<Node>> ArchiveDecoder::Next() {
  Collected c;
  const FormatPayload* payload = nullptr;
  std::optional<FormatRecord> record;

  // Builds the collected node; a directory also becomes the current directory.
  auto yield = [&]() -> Result<Node> {
    const FormatEntry& e = *c.entry;
    std::string path = JoinPath(dir_, c.name);
    if (path.size() > kMaxPathSize) {
      return Fail(Error::InvalidFormat(
          fmt::format("path {} longer than {} bytes", QuoteName(path), kMaxPathSize)));
    }
    if (payload != nullptr) {
      NodeFile f;
      FillCommon(f, e, std::move(path), std::move(c.xattrs));
      f.Size = payload->Header.Size - kFormatHeaderSize;
      f.Data = payload->Data;
      return f;
    }
    if (c.device) {
      NodeDevice d;
      FillCommon(d, e, std::move(path), std::move(c.xattrs));
      d.Major = c.device->Major;
      d.Minor = c.device->Minor;
      return d;
    }
    if (c.symlink) {
      NodeSymlink s;
      FillCommon(s, e, std::move(path), std::move(c.xattrs));
      s.Target = std::move(c.symlink->Target);
      return s;
    }
    NodeDirectory d;
    FillCommon(d, e, path, std::move(c.xattrs));
    dir_ = std::move(path);
    ++open_dirs_;
    return d;
  };

  // Where the node being collected starts, and where its last record read so far ends.
  std::optional<uint64_t> start;
  uint64_t end = 0;
  auto yield_here = [&]() -> Result<std::optional<Node>> {
    node_offset_ = start.value_or(end);
    node_end_ = end;
    QEL_TRY_ASSIGN(Node node, yield());
    return node;
  };
  // Puts the current record back for the next call.
  auto put_back = [&](FormatRecord rec, uint64_t rec_start, uint64_t rec_end) {
    last_ = std::move(rec);
    last_start_ = rec_start;
    last_end_ = rec_end;
  };

  for (;;) {
    uint64_t rec_start = 0;
    uint64_t rec_end = 0;
    if (last_) {
      record = std::move(last_);
      last_.reset();
      rec_start = last_start_;
      rec_end = last_end_;
    } else if (ended_) {
      record.reset();
    } else {
      QEL_TRY_ASSIGN(record, decoder_.Next());
      rec_start = decoder_.RecordStart();
      rec_end = decoder_.RecordEnd();
    }
    if (!record) {
      ended_ = true;
      if (c.entry && (c.symlink || c.device)) {
        return yield_here();
      }
      // A stream that stops between records inside a directory lost the rest of the tree; taken
      // for the end of the archive it would pass half a tree for the whole one.
      if (c.entry || open_dirs_ > 0) {
        return Fail("unexpected EOF");
      }
      return std::nullopt;
    }

    FormatRecord& rec = *record;
    if (auto* f = std::get_if<FormatFilename>(&rec)) {
      if (c.entry) {
        put_back(std::move(rec), rec_start, rec_end);
        return yield_here();
      }
      if (!SafeName(f->Name)) {
        return Fail(Error::InvalidFormat(fmt::format("unsafe file name {}", QuoteName(f->Name))));
      }
      c.name = std::move(f->Name);
      start = rec_start;
      end = rec_end;
      continue;
    } else if (auto* e = std::get_if<FormatEntry>(&rec)) {
      if (c.entry) {
        return Fail(Error::InvalidFormat(""));
      }
      c.entry = *e;
      if (!start) {
        start = rec_start;
      }
    } else if (auto* x = std::get_if<FormatXAttr>(&rec)) {
      size_t zero = x->NameAndValue.find('\0');
      if (!c.entry || zero == std::string::npos) {
        return Fail(Error::InvalidFormat(""));
      }
      if (!c.xattrs) {
        c.xattrs.emplace();
      }
      (*c.xattrs)[x->NameAndValue.substr(0, zero)] = x->NameAndValue.substr(zero + 1);
    } else if (auto* s = std::get_if<FormatSymlink>(&rec)) {
      if (!c.entry) {
        return Fail(Error::InvalidFormat(""));
      }
      c.symlink = std::move(*s);
    } else if (auto* d = std::get_if<FormatDevice>(&rec)) {
      if (!c.entry) {
        return Fail(Error::InvalidFormat(""));
      }
      c.device = *d;
    } else if (auto* p = std::get_if<FormatPayload>(&rec)) {
      if (!c.entry) {
        return Fail(Error::InvalidFormat(""));
      }
      payload = p;
      end = rec_end;
      return yield_here();
    } else if (std::holds_alternative<FormatGoodbye>(rec)) {
      if (c.entry) {
        put_back(std::move(rec), rec_start, rec_end);
        return yield_here();
      }
      dir_ = DirName(dir_);
      if (open_dirs_ > 0) {
        --open_dirs_;
      }
      continue;
    } else if (std::holds_alternative<FormatUser>(rec) ||
               std::holds_alternative<FormatGroup>(rec) ||
               std::holds_alternative<FormatACLUser>(rec) ||
               std::holds_alternative<FormatACLGroup>(rec) ||
               std::holds_alternative<FormatACLGroupObj>(rec) ||
               std::holds_alternative<FormatACLDefault>(rec) ||
               std::holds_alternative<FormatFCaps>(rec) ||
               std::holds_alternative<FormatSELinux>(rec)) {
      // Skipped, but still the node's own bytes when they follow its entry.
      if (!c.entry) {
        continue;
      }
    } else {
      return Errorf("unsupported element {} in archive", RecordName(rec));
    }
    // An entry, attribute, link target or device record, or a skipped record after the entry.
    end = rec_end;
  }
}

}  // namespace qel::castore
