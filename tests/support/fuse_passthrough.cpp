// A file system for tests that stands in for one machine's client of a shared network
// file system: FUSE over a backing directory. Like a network client (GlusterFS's caches,
// NFS's attribute cache) it keeps each file's attributes and contents for a while and
// answers from them, and its kernel side keeps contents across opens and names for an
// hour, so a second mount of the same directory is a second machine that sees the first
// one's writes only once its copy goes stale. As those clients do, it drops a file's copy
// when a lock on the file is taken through it (lock, then revalidate), and reads past it
// for a descriptor opened O_DIRECT. Writes land at the offset the client gives (an append
// at the end its cached size says, as over NFS); record locks are the backing files' own,
// so they hold between the mounts as a lock service's do.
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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

int backing = -1;

// The path below the backing directory ("." for its root).
const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int result(int rc) { return rc < 0 ? -errno : rc; }

// ---- The client's own copy of each file ----------------------------------------------

constexpr long long kCopyMs = 60000;  // longer than any test's step

long long nowMs() {
  timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Copy {
  bool hasAttr = false, hasData = false;
  struct stat attr {};
  std::string data;
  long long at = 0;
};

std::map<std::string, Copy> copies;  // by path; one thread serves every request

void forget(const char* path) {
  if (path != nullptr) copies.erase(path);
}

Copy* fresh(const char* path) {
  if (path == nullptr) return nullptr;
  auto it = copies.find(path);
  if (it == copies.end()) return nullptr;
  if (nowMs() - it->second.at > kCopyMs) {
    copies.erase(it);
    return nullptr;
  }
  return &it->second;
}

Copy& copyOf(const char* path) {
  Copy& c = copies[path];
  if (!c.hasAttr && !c.hasData) c.at = nowMs();
  return c;
}

struct Handle {
  int fd;
  bool direct;  // opened O_DIRECT: reads go past the copy
};

Handle* handle(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }
int fdOf(fuse_file_info* fi) { return handle(fi)->fd; }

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
  if (Copy* c = fresh(path); c != nullptr && c->hasAttr) {
    *st = c->attr;
    return 0;
  }
  const int rc = fi != nullptr ? ::fstat(fdOf(fi), st) : ::fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return -errno;
  if (path != nullptr && S_ISREG(st->st_mode)) {
    Copy& c = copyOf(path);
    c.attr = *st;
    c.hasAttr = true;
  }
  return 0;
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
int fs_unlink(const char* path) {
  forget(path);
  return result(::unlinkat(backing, rel(path), 0));
}
int fs_rmdir(const char* path) { return result(::unlinkat(backing, rel(path), AT_REMOVEDIR)); }
int fs_symlink(const char* to, const char* path) { return result(::symlinkat(to, backing, rel(path))); }
int fs_link(const char* from, const char* to) {
  forget(from);
  forget(to);
  return result(::linkat(backing, rel(from), backing, rel(to), 0));
}
int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  forget(path);
  if (fi != nullptr) return result(::fchmod(fdOf(fi), mode));
  return result(::fchmodat(backing, rel(path), mode, 0));
}
int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  forget(path);
  if (fi != nullptr) return result(::fchown(fdOf(fi), uid, gid));
  return result(::fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}
int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  forget(from);
  forget(to);
  return result(::renameat(backing, rel(from), backing, rel(to)));
}
int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  forget(path);
  if (fi != nullptr) return result(::ftruncate(fdOf(fi), size));
  const int fd = ::openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}
int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  forget(path);
  if (fi != nullptr) return result(::futimens(fdOf(fi), tv));
  return result(::utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

// The server honours offsets: an append is where the client says the end is.
int backingFlags(int flags) { return (flags & ~(O_APPEND | O_DIRECT | O_NOFOLLOW)) | O_CLOEXEC; }

int opened(const char* path, int fd, int flags, fuse_file_info* fi) {
  if (fd < 0) return -errno;
  (void)path;
  fi->fh = reinterpret_cast<uint64_t>(new Handle{fd, (flags & O_DIRECT) != 0});
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  forget(path);
  return opened(path, ::openat(backing, rel(path), backingFlags(fi->flags) | O_CREAT, mode), fi->flags, fi);
}

int fs_open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_TRUNC) != 0) forget(path);
  return opened(path, ::openat(backing, rel(path), backingFlags(fi->flags)), fi->flags, fi);
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (handle(fi)->direct || path == nullptr) return result(static_cast<int>(::pread(fdOf(fi), buf, size, offset)));
  Copy* c = fresh(path);
  if (c == nullptr || !c->hasData) {
    std::string data;
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fdOf(fi), chunk, sizeof chunk, at);
      if (n < 0) return -errno;
      if (n == 0) break;
      data.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    Copy& made = copyOf(path);
    made.data = std::move(data);
    made.hasData = true;
    c = &made;
  }
  if (offset >= static_cast<off_t>(c->data.size())) return 0;
  const size_t n = std::min(size, c->data.size() - static_cast<size_t>(offset));
  std::memcpy(buf, c->data.data() + offset, n);
  return static_cast<int>(n);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  forget(path);
  return result(static_cast<int>(::pwrite(fdOf(fi), buf, size, offset)));
}

int fs_statfs(const char* path, struct statvfs* st) {
  const int fd = ::openat(backing, rel(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::fstatvfs(fd, st));
  ::close(fd);
  return rc;
}

int fs_release(const char*, fuse_file_info* fi) {
  ::close(fdOf(fi));
  delete handle(fi);
  return 0;
}

int fs_fsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = fdOf(fi);
  return result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

// Each open of the client is one open of the backing file: its lock is that open's own.
// A lock taken is the moment to ask the server again: the copy goes.
int fs_lock(const char* path, fuse_file_info* fi, int cmd, struct flock* lock) {
  const int ofd = cmd == F_GETLK ? F_OFD_GETLK : cmd == F_SETLKW ? F_OFD_SETLKW : F_OFD_SETLK;
  lock->l_pid = 0;
  const int rc = result(::fcntl(fdOf(fi), ofd, lock));
  if (rc == 0 && cmd != F_GETLK && lock->l_type != F_UNLCK) forget(path);
  return rc;
}

int fs_flock(const char* path, fuse_file_info* fi, int op) {
  const int rc = result(::flock(fdOf(fi), op));
  if (rc == 0 && (op & LOCK_UN) == 0) forget(path);
  return rc;
}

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
