#pragma once
// Which file system holds a path, and whether it is shared with other machines: their
// doors' locks and this machine's caches of the files depend on it.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct FileSystemKind {
  enum class Reach { Local, Network, Fuse };
  std::string type;  // as the mount table names it ("ext4", "nfs4", "fuse.glusterfs", ...)
  Reach reach = Reach::Local;
  // An NFS mount whose locks stay on this machine ("nolock", "local_lock=all|posix").
  bool locksStayHere = false;
};

// Nothing when the path cannot be looked at.
std::optional<FileSystemKind> fileSystemOf(std::string_view path);

}  // namespace tavrin
