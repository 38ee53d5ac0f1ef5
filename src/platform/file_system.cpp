/*
 * Asks the kernel for the magic number of the file system under a path and looks it up in a fixed
 * table for a name and a reach. The process's mount table then refines the name, since it tells
 * apart types that share one magic and carries the mount options. Those options decide whether NFS
 * locks stay local, and the refined name decides whether a FUSE mount counts as network.
 */
#include "platform/file_system.h"

#include <sys/statfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrin {

namespace {

struct Known {
  unsigned long magic;
  const char* name;
  FileSystemKind::Reach reach;
};

using Reach = FileSystemKind::Reach;

constexpr Known kKnown[] = {
    {0xEF53, "ext4", Reach::Local},         {0x58465342, "xfs", Reach::Local},
    {0x9123683E, "btrfs", Reach::Local},    {0x01021994, "tmpfs", Reach::Local},
    {0xF2F52010, "f2fs", Reach::Local},     {0x2FC12FC1, "zfs", Reach::Local},
    {0x794C7630, "overlay", Reach::Local},  {0x4D44, "vfat", Reach::Local},
    {0x6969, "nfs", Reach::Network},        {0xFF534D42, "cifs", Reach::Network},
    {0xFE534D42, "smb3", Reach::Network},   {0x517B, "smbfs", Reach::Network},
    {0x00C36400, "ceph", Reach::Network},   {0x01021997, "9p", Reach::Network},
    {0x5346414F, "afs", Reach::Network},    {0x0BD00BD0, "lustre", Reach::Network},
    {0x01161970, "gfs2", Reach::Network},   {0x7461636F, "ocfs2", Reach::Network},
    {0x65735546, "fuse", Reach::Fuse},
};

// "\040" and the like in a mount table's field.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs three octal digits after the backslash: "\040" is 32, a space, and the loop then moves
    // on four characters. Anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos && digits.size() == 3) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Mount {
  std::string type, options;
};

// The mount that holds the real path `at`, from this process's mount table.
Mount mountOf(const std::string& at) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line, best, type, options;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, own, word;
    if (!(fields >> id >> parent >> device >> root >> point >> own)) continue;
    // The number of optional fields varies, so they are skipped up to the lone "-"; a line without
    // one fails the next read and is passed over.
    while (fields >> word && word != "-") {
    }
    std::string fsType, source, super;
    if (!(fields >> fsType >> source)) continue;
    fields >> super;
    point = unescaped(point);
    // The slash check keeps "/mnt/a" from holding "/mnt/ab/x". On equal length the later line
    // wins, as a later mount covers the earlier one.
    const bool holds = at == point || (at.rfind(point, 0) == 0 && (point == "/" || at[point.size()] == '/'));
    if (holds && point.size() >= best.size()) {
      best = point;
      type = fsType;
      // Commas at both ends let a search for ",nolock," match whole options only, even the first
      // or last.
      options = "," + own + "," + super + ",";
    }
  }
  return {type, options};
}

}  // namespace

std::optional<FileSystemKind> fileSystemOf(std::string_view path) {
  const std::string p(path.empty() ? "." : path);
  struct statfs st {};
  if (::statfs(p.c_str(), &st) != 0) return std::nullopt;
  FileSystemKind kind;
  // Keeps the low 32 bits, so a sign-extended f_type still equals its table entry.
  const auto magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL;
  // An unlisted magic keeps this name and the default Local reach.
  kind.type = "type 0x" + [magic] {
    std::ostringstream hex;
    hex << std::hex << magic;
    return hex.str();
  }();
  for (const Known& k : kKnown) {
    if (k.magic == magic) {
      kind.type = k.name;
      kind.reach = k.reach;
    }
  }
  char* real = ::realpath(p.c_str(), nullptr);
  if (real != nullptr) {
    const Mount mount = mountOf(real);
    std::free(real);
    if (!mount.type.empty()) kind.type = mount.type;
    kind.locksStayHere = kind.type.rfind("nfs", 0) == 0 &&
                         (mount.options.find(",nolock,") != std::string::npos ||
                          mount.options.find(",local_lock=all,") != std::string::npos ||
                          mount.options.find(",local_lock=posix,") != std::string::npos);
  }
  // A FUSE client of a network store (GlusterFS, sshfs, ...) is a network file system.
  if (kind.reach == Reach::Fuse && kind.type.rfind("fuse.", 0) == 0) {
    static constexpr const char* kNetworked[] = {"fuse.glusterfs", "fuse.sshfs", "fuse.s3fs", "fuse.cephfs",
                                                 "fuse.moosefs", "fuse.lizardfs", "fuse.rclone", "fuse.juicefs"};
    for (const char* n : kNetworked)
      if (kind.type == n) kind.reach = Reach::Network;
  }
  return kind;
}

}  // namespace tavrin
