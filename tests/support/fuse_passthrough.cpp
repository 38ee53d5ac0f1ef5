// A file system for tests that stands in for one machine's client of a shared network
// file system: FUSE over a backing directory, whose kernel side keeps what a network
// client keeps (file contents across opens, attributes and names for an hour), so a second
// mount of the same directory is a second machine that sees the first one's writes only
// when it asks the server. Writes land at the offset the client gives (an append at the
// end its cached size says, as over NFS); record locks are the backing files' own, so they
// hold between the mounts as a lock service's do.
//   fuse_passthrough BACKING MOUNTPOINT   (runs until unmounted)
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int backing = -1;

// The path below the backing directory ("." for its root).
const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int result(int rc) { return rc < 0 ? -errno : rc; }

void* init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->kernel_cache = 1;  // the contents stay cached across opens
  cfg->attr_timeout = 3600;
  cfg->entry_timeout = 3600;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int fs_access(const char* path, int mask) { return result(::faccessat(backing, rel(path), mask, 0)); }

int fs_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlinkat(backing, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const int fd = ::openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -errno;
  }
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(e->d_type) << 12;
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(d);
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) { return result(::mkdirat(backing, rel(path), mode)); }
int fs_unlink(const char* path) { return result(::unlinkat(backing, rel(path), 0)); }
int fs_rmdir(const char* path) { return result(::unlinkat(backing, rel(path), AT_REMOVEDIR)); }
int fs_symlink(const char* to, const char* path) { return result(::symlinkat(to, backing, rel(path))); }
int fs_link(const char* from, const char* to) { return result(::linkat(backing, rel(from), backing, rel(to), 0)); }
int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::fchmodat(backing, rel(path), mode, 0));
}
int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}
int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return result(::renameat(backing, rel(from), backing, rel(to)));
}
int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}
int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), tv));
  return result(::utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

// The server honours offsets: an append is where the client says the end is.
int backingFlags(int flags) { return (flags & ~(O_APPEND | O_DIRECT | O_NOFOLLOW)) | O_CLOEXEC; }

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::openat(backing, rel(path), backingFlags(fi->flags) | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(backing, rel(path), backingFlags(fi->flags));
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int fs_statfs(const char* path, struct statvfs* st) {
  const int fd = ::openat(backing, rel(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::fstatvfs(fd, st));
  ::close(fd);
  return rc;
}

int fs_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

// Each open of the client is one open of the backing file: its lock is that open's own.
int fs_lock(const char*, fuse_file_info* fi, int cmd, struct flock* lock) {
  const int ofd = cmd == F_GETLK ? F_OFD_GETLK : cmd == F_SETLKW ? F_OFD_SETLKW : F_OFD_SETLK;
  lock->l_pid = 0;
  return result(::fcntl(static_cast<int>(fi->fh), ofd, lock));
}

int fs_flock(const char*, fuse_file_info* fi, int op) { return result(::flock(static_cast<int>(fi->fh), op)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuse_passthrough BACKING MOUNTPOINT\n");
    return 2;
  }
  backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  fuse_operations ops{};
  ops.init = init;
  ops.getattr = fs_getattr;
  ops.access = fs_access;
  ops.readlink = fs_readlink;
  ops.readdir = fs_readdir;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.rename = fs_rename;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.create = fs_create;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.lock = fs_lock;
  ops.flock = fs_flock;
  // Foreground, one thread: a test starts it, and its lock calls never wait.
  std::string fsname = std::string("fsname=") + argv[1];
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                  const_cast<char*>("subtype=parwick-test"), const_cast<char*>("-o"), fsname.data(), argv[2], nullptr};
  return fuse_main(8, args, &ops, nullptr);
}
