/*
 * Maps each record kind to its name at compile time, and lays out goodbye table items as an
 * array-backed search tree. For the tree, the caller's items are sorted in place, then a recursion
 * picks the root of each sorted run and writes it straight to its final slot.
 */
#include "qel/castore/format/format.hpp"

#include <algorithm>
#include <bit>
#include <span>

namespace qel::castore {

namespace {

// The empty default marks a kind without a name: a type added to FormatRecord needs its own
// specialization here, or the assertion in RecordName stops the build.
template <class T>
constexpr std::string_view kRecordName = "";
template <>
constexpr std::string_view kRecordName<FormatEntry> = "FormatEntry";
template <>
constexpr std::string_view kRecordName<FormatUser> = "FormatUser";
template <>
constexpr std::string_view kRecordName<FormatGroup> = "FormatGroup";
template <>
constexpr std::string_view kRecordName<FormatXAttr> = "FormatXAttr";
template <>
constexpr std::string_view kRecordName<FormatACLUser> = "FormatACLUser";
template <>
constexpr std::string_view kRecordName<FormatACLGroup> = "FormatACLGroup";
template <>
constexpr std::string_view kRecordName<FormatACLGroupObj> = "FormatACLGroupObj";
template <>
constexpr std::string_view kRecordName<FormatACLDefault> = "FormatACLDefault";
template <>
constexpr std::string_view kRecordName<FormatACLDefaultUser> = "FormatACLDefaultUser";
template <>
constexpr std::string_view kRecordName<FormatACLDefaultGroup> = "FormatACLDefaultGroup";
template <>
constexpr std::string_view kRecordName<FormatFCaps> = "FormatFCaps";
template <>
constexpr std::string_view kRecordName<FormatSELinux> = "FormatSELinux";
template <>
constexpr std::string_view kRecordName<FormatSymlink> = "FormatSymlink";
template <>
constexpr std::string_view kRecordName<FormatDevice> = "FormatDevice";
template <>
constexpr std::string_view kRecordName<FormatPayload> = "FormatPayload";
template <>
constexpr std::string_view kRecordName<FormatFilename> = "FormatFilename";
template <>
constexpr std::string_view kRecordName<FormatGoodbye> = "FormatGoodbye";
template <>
constexpr std::string_view kRecordName<FormatIndex> = "FormatIndex";
template <>
constexpr std::string_view kRecordName<FormatTable> = "FormatTable";

// Places the sorted `run` as the subtree rooted at `slot` of a complete binary search tree
// with `levels` levels. The root is chosen so that every level but the lowest is full and the
// lowest fills from the left.
void bst(std::span<const FormatGoodbyeItem> run, size_t slot, unsigned levels,
         std::vector<FormatGoodbyeItem>& out) {
  // Must come before the slot is used: with two items the right child of the root is an empty run
  // at slot 2, past the end of `out`.
  if (run.empty()) {
    return;
  }
  --levels;
  size_t p = size_t{1} << levels;
  size_t m = run.size();
  // `k` is the size of the left subtree. Six items give p = 4 and k = 3, leaving two on the right;
  // four items miss the threshold of 5, so k = 4 - 2 = 2, leaving one.
  size_t k = m >= p + p / 2 - 1 ? p - 1 : m - p / 2;
  out[slot] = run[k];
  bst(run.first(k), 2 * slot + 1, levels, out);
  bst(run.subspan(k + 1), 2 * slot + 2, levels, out);
}

}  // namespace

std::string_view RecordName(const FormatRecord& record) {
  // The view refers to a string literal, so it stays valid after `record` is gone.
  return std::visit(
      [](const auto& r) {
        using T = std::remove_cvref_t<decltype(r)>;
        static_assert(!kRecordName<T>.empty(), "every record kind needs a name");
        return kRecordName<T>;
      },
      record);
}

std::vector<FormatGoodbyeItem> makeGoodbyeBST(std::vector<FormatGoodbyeItem>& items) {
  std::sort(items.begin(), items.end(), [](const FormatGoodbyeItem& a, const FormatGoodbyeItem& b) {
    // Offset breaks ties between equal hashes, since std::sort does not keep the input order of
    // equal elements.
    return a.Hash != b.Hash ? a.Hash < b.Hash : a.Offset < b.Offset;
  });
  // Sized up front because `bst` assigns by slot, not in order.
  std::vector<FormatGoodbyeItem> out(items.size());
  if (!items.empty()) {
    unsigned levels = static_cast<unsigned>(std::bit_width(items.size()));  // floor(log2 n) + 1
    bst(items, 0, levels, out);
  }
  return out;
}

}  // namespace qel::castore
