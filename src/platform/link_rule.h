#pragma once
// Whose links a write may go through. Another user who may write a shared directory (VARN's,
// the door's) can plant a name there that leads anywhere the door's user may write: a
// symbolic link to a shell's start-up file, a hard link to someone's file. Files the door
// creates, appends or rewrites are therefore reached only through a symbolic link owned by
// the directory's owner, the door's user or root (the kernel's rule for sticky directories,
// here everywhere), and never through a hard link to a file of another owner. Reads follow
// any link.
#include <sys/types.h>

#include <optional>
#include <string>

namespace tavrin {

struct LinkRefusal {
  std::string path;   // the name refused (a link, or a file with several names)
  bool hardLink = false;
  uid_t owner = 0;    // the link's owner, or the file's
};

// Opens path with flags and mode as open(2) would, following only symbolic links that the
// rule lets through. -1 with errno on failure; -1 with refusal set (errno EACCES) when a
// link is refused.
int openFollowingOwnLinks(const std::string& path, int flags, mode_t mode, std::optional<LinkRefusal>& refusal);
// Hands a refusal to the kit, which defines it: it says so and throws as for a write the
// file's permissions refuse.
[[noreturn]] void reportLinkRefusal(const LinkRefusal& refusal);
// The refusal in words for a log or a terminal ("... is a symbolic link of another user
// (uid 1001): not followed").
std::string describeRefusal(const LinkRefusal& refusal);

}  // namespace tavrin
