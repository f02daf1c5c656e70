#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/types.hpp"

// In-memory forms of the archive and index records. Each record holds its header first and
// then its fields in on-disk order. Strings carry no terminating zero: the encoder appends it
// and the decoder drops it. `Header.Size` is the record's total length, header included; the
// encoder writes it as given and never computes it.
namespace qel::castore {

struct FormatHeader {
  uint64_t Size = 0;
  uint64_t Type = 0;
};

struct FormatEntry {
  FormatHeader Header{kFormatEntrySize, CaFormatEntry};
  uint64_t FeatureFlags = 0;
  NodeMode Mode;
  uint64_t Flags = 0;
  int64_t UID = 0;
  int64_t GID = 0;
  Time MTime;
};

struct FormatUser {
  FormatHeader Header{0, CaFormatUser};
  std::string Name;
};

struct FormatGroup {
  FormatHeader Header{0, CaFormatGroup};
  std::string Name;
};

// `NameAndValue` is the attribute name, one zero byte, then the value.
struct FormatXAttr {
  FormatHeader Header{0, CaFormatXAttr};
  std::string NameAndValue;
};

struct FormatACLUser {
  FormatHeader Header{0, CaFormatACLUser};
  uint64_t UID = 0;
  uint64_t Permissions = 0;
  std::string Name;
};

struct FormatACLGroup {
  FormatHeader Header{0, CaFormatACLGroup};
  uint64_t GID = 0;
  uint64_t Permissions = 0;
  std::string Name;
};

struct FormatACLGroupObj {
  FormatHeader Header{24, CaFormatACLGroupObj};
  uint64_t Permissions = 0;
};

struct FormatACLDefault {
  FormatHeader Header{48, CaFormatACLDefault};
  uint64_t UserObjPermissions = 0;
  uint64_t GroupObjPermissions = 0;
  uint64_t OtherPermissions = 0;
  uint64_t MaskPermissions = 0;
};

// The format names these two record kinds but gives them no layout: they exist so that a
// caller can name them, and both the encoder and the decoder reject them.
struct FormatACLDefaultUser {
  FormatHeader Header{0, CaFormatACLDefaultUser};
};
struct FormatACLDefaultGroup {
  FormatHeader Header{0, CaFormatACLDefaultGroup};
};

struct FormatFCaps {
  FormatHeader Header{0, CaFormatFCaps};
  std::string Data;
};

struct FormatSELinux {
  FormatHeader Header{0, CaFormatSELinux};
  std::string Label;
};

struct FormatSymlink {
  FormatHeader Header{0, CaFormatSymlink};
  std::string Target;
};

struct FormatDevice {
  FormatHeader Header{kFormatDeviceSize, CaFormatDevice};
  uint64_t Major = 0;
  uint64_t Minor = 0;
};

// A file's contents: `Header.Size` − 16 bytes read from `Data`, which the record does not own.
// From the encoder's caller, `Data` must stay valid for the `Encode` call; from the decoder, it
// is a view of the decoder's input valid until the decoder's next `Next`.
struct FormatPayload {
  FormatHeader Header{0, CaFormatPayload};
  ByteSource* Data = nullptr;
};

// One path element; the root of an archive has none.
struct FormatFilename {
  FormatHeader Header{0, CaFormatFilename};
  std::string Name;
};

struct FormatGoodbyeItem {
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint64_t Hash = 0;
  friend bool operator==(const FormatGoodbyeItem&, const FormatGoodbyeItem&) = default;
};

// Closes a directory: one item per child file name in tree order (makeGoodbyeBST), then the
// tail item whose `Hash` is CaFormatGoodbyeTailMarker.
struct FormatGoodbye {
  FormatHeader Header{0, CaFormatGoodbye};
  std::vector<FormatGoodbyeItem> Items;
};

// The header record of an index file.
struct FormatIndex {
  FormatHeader Header{kFormatIndexSize, CaFormatIndex};
  uint64_t FeatureFlags = 0;
  uint64_t ChunkSizeMin = 0;
  uint64_t ChunkSizeAvg = 0;
  uint64_t ChunkSizeMax = 0;
};

struct FormatTableItem {
  uint64_t Offset = 0;  // stream offset just past the chunk
  ChunkID Chunk;
  friend bool operator==(const FormatTableItem&, const FormatTableItem&) = default;
};

// The chunk table of an index file; its `Header.Size` is always kFormatTableSize.
struct FormatTable {
  FormatHeader Header{kFormatTableSize, CaFormatTable};
  std::vector<FormatTableItem> Items;
};

// Any record of the archive and index formats.
using FormatRecord =
    std::variant<FormatEntry, FormatUser, FormatGroup, FormatXAttr, FormatACLUser, FormatACLGroup,
                 FormatACLGroupObj, FormatACLDefault, FormatACLDefaultUser, FormatACLDefaultGroup,
                 FormatFCaps, FormatSELinux, FormatSymlink, FormatDevice, FormatPayload,
                 FormatFilename, FormatGoodbye, FormatIndex, FormatTable>;

// The name of the record's kind, e.g. "FormatTable".
std::string_view RecordName(const FormatRecord& record);

// The tree order of a goodbye table's child items: sorts `items` in place by (Hash, Offset)
// and returns them laid out level by level as a complete binary search tree (slot 0 is the
// root, the children of slot s are 2s+1 and 2s+2). The tail item is not part of `items`.
std::vector<FormatGoodbyeItem> makeGoodbyeBST(std::vector<FormatGoodbyeItem>& items);

}  // namespace qel::castore
