#pragma once

#include <cstdint>

// Binding constants of the casync archive and index formats. Every value here is part of the
// on-disk format shared with other tools and must never change.
namespace qel::castore {

// Record type values (the `Type` word of every record header).
inline constexpr uint64_t CaFormatEntry = 0x1396FABCEA5BBB51;
inline constexpr uint64_t CaFormatUser = 0xF453131AAEEACCB3;
inline constexpr uint64_t CaFormatGroup = 0x25EB6AC969396A52;
inline constexpr uint64_t CaFormatXAttr = 0xB8157091F80BC486;
inline constexpr uint64_t CaFormatACLUser = 0x297DC88B2EF12FAF;
inline constexpr uint64_t CaFormatACLGroup = 0x36F2ACB56CB3DD0B;
inline constexpr uint64_t CaFormatACLGroupObj = 0x23047110441F38F3;
inline constexpr uint64_t CaFormatACLDefault = 0xFE3EEDA6823C8CD0;
inline constexpr uint64_t CaFormatACLDefaultUser = 0xBDF03DF9BD010A91;
inline constexpr uint64_t CaFormatACLDefaultGroup = 0xA0CB1168782D1F51;
inline constexpr uint64_t CaFormatFCaps = 0xF7267DB0AFED0629;
inline constexpr uint64_t CaFormatSELinux = 0x46FAF0602FD26C59;
inline constexpr uint64_t CaFormatSymlink = 0x664A6FB6830E0D6C;
inline constexpr uint64_t CaFormatDevice = 0xAC3DACE369DFE643;
inline constexpr uint64_t CaFormatPayload = 0x8B9E1D93D6DCFFC9;
inline constexpr uint64_t CaFormatFilename = 0x6DBB6EBCB3161F0B;
inline constexpr uint64_t CaFormatGoodbye = 0xDFD35C5E8327C403;
inline constexpr uint64_t CaFormatIndex = 0x96824D9C7B129FF9;
inline constexpr uint64_t CaFormatTable = 0xE75B9E112F17417D;

// The `Hash` of the last item of every goodbye table.
inline constexpr uint64_t CaFormatGoodbyeTailMarker = 0x57446FA533702943;
// The last word of an index's chunk table.
inline constexpr uint64_t CaFormatTableTailMarker = 0x4B4F050E5549ECD1;

// The two halves of the SipHash-2-4 key that hashes names in goodbye tables.
inline constexpr uint64_t CaFormatGoodbyeHashKey0 = 0x8574442B0F1D84B3;
inline constexpr uint64_t CaFormatGoodbyeHashKey1 = 0x2736ED30D1C22EC1;

// Feature flag bits, with the meaning the format gives them.
inline constexpr uint64_t CaFormatWith32BitUIDs = 0x2;
inline constexpr uint64_t CaFormatWithNSecTime = 0x20;
inline constexpr uint64_t CaFormatWithPermissions = 0x100;
inline constexpr uint64_t CaFormatWithSymlinks = 0x200;
inline constexpr uint64_t CaFormatWithDeviceNodes = 0x400;
inline constexpr uint64_t CaFormatWithFIFOs = 0x800;
inline constexpr uint64_t CaFormatWithSockets = 0x1000;
inline constexpr uint64_t CaFormatWithXattrs = 0x10000000;
inline constexpr uint64_t CaFormatExcludeFile = 0x1000000000000000;
inline constexpr uint64_t CaFormatSHA512256 = 0x2000000000000000;
inline constexpr uint64_t CaFormatExcludeNoDump = 0x8000000000000000;

// The feature flags written into every archive entry, whatever the tree holds; also combined
// into every stored index.
inline constexpr uint64_t TarFeatureFlags = 0xB000000010001F22;
static_assert(TarFeatureFlags ==
              (CaFormatWith32BitUIDs | CaFormatWithNSecTime | CaFormatWithPermissions |
               CaFormatWithSymlinks | CaFormatWithDeviceNodes | CaFormatWithFIFOs |
               CaFormatWithSockets | CaFormatWithXattrs | CaFormatExcludeFile | CaFormatSHA512256 |
               CaFormatExcludeNoDump));

// Fixed record sizes.
inline constexpr uint64_t kFormatHeaderSize = 16;
inline constexpr uint64_t kFormatEntrySize = 64;
inline constexpr uint64_t kFormatDeviceSize = 32;
inline constexpr uint64_t kFormatGoodbyeItemSize = 24;
inline constexpr uint64_t kFormatIndexSize = 48;
inline constexpr uint64_t kFormatTableItemSize = 40;
// The `Size` of a chunk table: its length is not declared up front.
inline constexpr uint64_t kFormatTableSize = 0xFFFFFFFFFFFFFFFF;

}  // namespace qel::castore
