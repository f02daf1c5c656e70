/*
 * Pulls nodes from an ArchiveDecoder one by one and passes each to the writer operation for its
 * type, after showing it to the observer if there is one. The first error leaves the loop, so the
 * writer's Finish is reached only when the decoder reports the end.
 */
#include "qel/castore/fs/untar.hpp"

#include <optional>
#include <type_traits>
#include <variant>

#include "qel/castore/format/archive.hpp"

namespace qel::castore {

Result<void> UnTar(const Context& ctx, ByteSource& src, FilesystemWriter& writer) {
  return UnTar(ctx, src, writer, nullptr);
}

Result<void> UnTar(const Context& ctx, ByteSource& src, FilesystemWriter& writer,
                   NodeObserver* observer) {
  ArchiveDecoder decoder(src);
  for (;;) {
    if (ctx.Done()) {
      return Fail(Error::Interrupted());
    }
    QEL_TRY_ASSIGN(std::optional<Node> node, decoder.Next());
    if (!node) {
      // Only a whole archive lets the writer complete what it held back.
      return writer.Finish();
    }
    if (observer != nullptr) {
      observer->Seen(*node, decoder.NodeOffset(), decoder.NodeEnd());
    }
    Result<void> done = std::visit(
        [&writer](const auto& n) -> Result<void> {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, NodeDirectory>) {
            return writer.CreateDir(n);
          } else if constexpr (std::is_same_v<T, NodeFile>) {
            return writer.CreateFile(n);
          } else if constexpr (std::is_same_v<T, NodeSymlink>) {
            return writer.CreateSymlink(n);
          } else {
            // The last branch takes whatever type is left over, so an alternative added to Node
            // stops the build here instead of being passed on as a device.
            static_assert(std::is_same_v<T, NodeDevice>);
            return writer.CreateDevice(n);
          }
        },
        *node);
    QEL_TRY(done);
  }
}

}  // namespace qel::castore
