// parwick-admin check held against the real door on hundreds of node variants: each is
// looked at by `check --json`, then visited by the door on the same files. The verdict must
// agree, the message check quotes must be the one the door logs, and check must leave the
// tree, its contents, modes and times, as it found it. Variants come from a fixed seed, so
// a failure names a variant that comes back on every run; the first ones are fixed cases of
// faults check once missed. The door's short waits pass at once (a preloaded shim), so a
// visit takes milliseconds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"
#include "support/temp_dir.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Serves as both user id and group id, in the ownership change and in the child that drops root.
constexpr uid_t kNobody = 65534;
// Shard n takes variants n, n + 8, n + 16 and so on, so with 280 variants each shard runs 35.
constexpr int kShards = 8;
// Variants are drawn one after another from a single generator, so a larger number adds variants
// at the end and leaves the earlier ones as they were.
constexpr int kGenerated = 280;
// What the seed gives also depends on the length and order of the mutation list. That list is
// longer for root, so variant 12 under root is not variant 12 for an ordinary user.
constexpr std::uint32_t kSeed = 20261226;

bool root() { return geteuid() == 0; }

// One node as VARN and a sysop may have left it.
struct Variant {
  // Lets a case be written as a short brace list. needsRootToPrepare is not among the arguments,
  // so a case that needs it sets it on the element just pushed.
  Variant(std::string l, std::function<void(DoorDir&)> p, bool nobody = false, std::optional<rlim_t> limit = {})
      : label(std::move(l)), prepare(std::move(p)), asNobody(nobody), fileLimit(limit) {}
  std::string label;
  // Used by the fixed cases. Generated variants leave it empty and hand differ() a callback that
  // replays their picks.
  std::function<void(DoorDir&)> prepare;
  bool asNobody = false;             // both run as an ordinary user owning the files
  std::optional<rlim_t> fileLimit;   // ulimit -f for both
  bool needsRoot() const { return asNobody || needsRootToPrepare; }
  bool needsRootToPrepare = false;   // chattr, mounts
};

// A path that cannot be opened is passed over: O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK
// keeps a fifo from holding the test up. The assertions return from this helper only, which is why
// differ() asks for a fatal failure after the preparation.
void setFlags(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return;
  int now = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &now), 0) << path;
  // The set call replaces the whole flag word, so the new flags are added to those the file
  // already has.
  now |= flags;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &now), 0) << path;
  ::close(fd);
}

// Not even root can delete an immutable or append-only entry, so the temporary tree could not be
// removed while these flags stand. The walk covers what lies below top, not top itself.
void clearFlags(const fs::path& top) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Fifos and device links are passed over, so that nothing but plain files and directories is
    // opened.
    if (!it->is_regular_file(ec) && !it->is_directory(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL))) {
      flags &= ~(FS_APPEND_FL | FS_IMMUTABLE_FL);
      (void)ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
}

// A small tmpfs mounted over dir with its files (pages to spare beyond them, or none: filled
// to the last block). The test process has a mount namespace of its own, so nothing
// outlives it.
void smallFileSystem(const fs::path& dir, int sparePages) {
  // The directory steps aside under a sibling name, an empty one takes its place as mount point,
  // and the files are copied back in once the mount stands.
  const fs::path aside = dir.string() + ".aside";
  fs::rename(dir, aside);
  fs::create_directory(dir);
  int pages = 0;
  // Counts one page for each entry plus one for each full 4096 bytes of a file: 708 bytes count 1,
  // 9000 bytes count 1 + 2 = 3. Only the top level of the directory is counted.
  for (const auto& e : fs::directory_iterator(aside)) pages += 1 + static_cast<int>(e.is_regular_file() ? fs::file_size(e) / 4096 : 0);
  // Pages are 4 KiB here. Five pages of files with two to spare give 28k. With none to spare one
  // page is still added, giving 24k, and the filler below then uses it up.
  const std::string size = std::to_string((pages + std::max(sparePages, 1)) * 4) + "k";
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()), 0) << dir;
  // The archive copy keeps modes, times, owners and links, so the node looks the same on the new
  // file system apart from the room left.
  ASSERT_EQ(std::system(("cp -a '" + aside.string() + "/.' '" + dir.string() + "/'").c_str()), 0);
  fs::remove_all(aside);
  if (sparePages > 0) return;
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  // Whole blocks go in until a write fails, then single bytes, so a last block that is only partly
  // used is filled as well.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

void fillUp(const fs::path& dir) { smallFileSystem(dir, 0); }

std::vector<std::string> lines(const fs::path& file) { return splitLines(readBytes(file)); }

// Replaces one line and pads a shorter file with empty lines up to count, while a longer file
// keeps its extra lines. Index 4 with count 14 on a three-line file gives 14 lines, the fifth of
// them set. The index must be below count, or it may fall outside the resized list.
void setLine(const fs::path& file, std::size_t index, const std::string& text, std::size_t count) {
  std::vector<std::string> l = lines(file);
  l.resize(std::max(l.size(), count));
  l[index] = text;
  writeBytes(file, joinLines(l));
}

// On what an earlier change left there (a file renamed or replaced is passed over).
void mode(const fs::path& p, fs::perms perms) {
  std::error_code ec;
  fs::permissions(p, perms, fs::perm_options::replace, ec);
}

// The fixed cases: each was once a disagreement.
std::vector<Variant> fixedCases() {
  using P = fs::perms;
  std::vector<Variant> v;
  // VARN's directory searchable and writable but not listable.
  v.push_back({"HostDirectoryNotListable", [](DoorDir& d) { mode(d.host, P::owner_write | P::owner_exec | P::group_exec | P::others_exec); },
               true});
  // A full file system lets existing bytes be overwritten in place but gives no room for a file to
  // grow, which permissions alone cannot show.
  v.push_back({"HostDirectoryFull", [](DoorDir& d) { fillUp(d.host); }});
  v.back().needsRootToPrepare = true;
  v.push_back({"DoorDirectoryFull", [](DoorDir& d) { fillUp(d.door); }});
  v.back().needsRootToPrepare = true;
  // An append-only file cannot be opened for plain writing even by root, although its mode bits
  // still allow it.
  v.push_back({"PlayerFileAppendOnly", [](DoorDir& d) { setFlags(d.host / "PLAYER.DAT", FS_APPEND_FL); }});
  v.back().needsRootToPrepare = true;
  // An immutable file can still be read, but not written, renamed or removed by anyone, root
  // included.
  v.push_back({"DropFileImmutable", [](DoorDir& d) { setFlags(d.host / "INFO.1", FS_IMMUTABLE_FL); }});
  v.back().needsRootToPrepare = true;
  // On a directory this flag allows new entries but forbids removing or renaming those already
  // there.
  v.push_back({"HostDirectoryAppendOnly", [](DoorDir& d) { setFlags(d.host, FS_APPEND_FL); }});
  v.back().needsRootToPrepare = true;
  // The caller's record (the third) ends at byte 708; the limit comes before.
  v.push_back({"FileSizeLimitBelowTheRecord", [](DoorDir& d) { d.writeDrop(dropLines({.playerIndex = 2, .name = "Mordane"})); },
               false, 600});
  // The limit is an optional, so 0 is a limit in its own right and is applied: no regular file may
  // be written at all. An absent value leaves the limit alone.
  v.push_back({"FileSizeLimitZero", [](DoorDir&) {}, false, 0});
  v.push_back({"ListedCallerWithTwoMinutes", [](DoorDir& d) {
                 d.writeDrop(dropLines({.minutes = 2}));
                 writeBytes(d.door / "parwick.dat", "1\r\n");
               }});
  // A line 1 over 31 characters whose cut keeps the final "/".
  v.push_back({"HostLineCutKeepsItsSlash", [](DoorDir& d) {
                 std::string line = d.host.string() + "/";
                 // Blanks fill the line up to column 31. A host path of 20 characters and its
                 // slash take 21, so 10 blanks follow and the junk starts at column 32. The
                 // subtraction is unsigned, so the path with its slash must not be longer than 31.
                 line += std::string(31 - line.size(), ' ') + "junk after the field";
                 setLine(d.door / "TAVRIN.DAT", 0, line, 6);
               }});
  // Relative, naming the same directory from where the door starts and where it ends.
  v.push_back({"RelativeHostLineFromSiblings", [](DoorDir& d) { setLine(d.door / "TAVRIN.DAT", 0, "../host/", 6); }});
  v.push_back({"RelativeHostLineSharedDirectory", [](DoorDir& d) {
                 // The files move before the host directory is replaced by a link to the door's.
                 // From then on both paths lead to one directory, and "./" means the same from
                 // either.
                 for (const char* f : {"PLAYER.DAT", "INFO.1", "NODE1.DAT"}) fs::rename(d.host / f, d.door / f);
                 fs::remove_all(d.host);
                 fs::create_directory_symlink(d.door, d.host);
                 setLine(d.door / "TAVRIN.DAT", 0, "./", 6);
               }});
  v.push_back({"RelativeHostLineThroughLinks", [](DoorDir& d) {
                 // Two links of the same name make "varn/" work from both places: in the host
                 // directory it leads back to that directory, in the door's it leads over to its
                 // sibling.
                 fs::create_directory_symlink(".", d.host / "varn");
                 fs::create_directory_symlink("../host", d.door / "varn");
                 setLine(d.door / "TAVRIN.DAT", 0, "varn/", 6);
               }});
  // A start-up failure where the log cannot go: the start directory may not be written.
  v.push_back({"StartDirectoryNotWritable", [](DoorDir& d) {
                 d.writeDrop(dropLines({.name = "Elsbeth"}));
                 // Readable and searchable but not writable, so no new file can be created there.
                 // The case runs as an ordinary user because root is not held back by mode bits.
                 mode(d.host, P::owner_read | P::owner_exec);
               },
               true});
  v.push_back({"RelativeKitDirectoryUnderTheStartDirectory", [](DoorDir& d) {
                 // The directory exists only below the host directory, where the door is started,
                 // so "kit/" resolves from there and not from the door's own directory.
                 fs::create_directory(d.host / "kit");
                 writeBytes(d.host / "kit" / "TAVRIN1.DAT", "");
                 setLine(d.door / "TAVRIN.DAT", 1, "kit/", 6);
                 d.writeDrop(dropLines({.name = "Elsbeth"}));
               }});
  // 40000 lies above 32767, the top of a signed 16-bit number. The two cases after it go past
  // 65535 and past 32 bits in the same way.
  v.push_back({"MinutesOverflow", [](DoorDir& d) { setLine(d.host / "INFO.1", 4, "40000", 14); }});
  v.push_back({"PortOverflow", [](DoorDir& d) { setLine(d.host / "INFO.1", 8, "70000", 14); }});
  v.push_back({"SpeedOverflow", [](DoorDir& d) { setLine(d.host / "INFO.1", 9, "99999999999", 14); }});
  v.push_back({"DropFileIsADirectory", [](DoorDir& d) { fs::remove(d.host / "INFO.1"); fs::create_directory(d.host / "INFO.1"); }});
  // A plain open of a fifo for reading waits until somebody opens it for writing, and nobody does
  // here. A program that opens it without looking first would hang until the time-out.
  v.push_back({"NodeFileIsAFifo", [](DoorDir& d) { fs::remove(d.host / "NODE1.DAT"); mkfifo((d.host / "NODE1.DAT").c_str(), 0644); }});
  // The name is there when the directory is listed, but opening it fails because the target does
  // not exist.
  v.push_back({"PlayerFileDanglingLink", [](DoorDir& d) {
                 fs::remove(d.host / "PLAYER.DAT");
                 fs::create_symlink(d.root / "gone.dat", d.host / "PLAYER.DAT");
               }});
  // Opens without error and reads as empty, yet is not a regular file, so it differs both from a
  // missing file and from an empty one.
  v.push_back({"ConfigIsDevNull", [](DoorDir& d) { fs::remove(d.door / "TAVRIN.DAT"); fs::create_symlink("/dev/null", d.door / "TAVRIN.DAT"); }});
  v.push_back({"HostLineOf31WithoutSlash", [](DoorDir& d) {
                 // The name is sized so that root, slash and name make exactly 31 characters: a
                 // root of 15 gets a name of 15. That leaves no room for a slash inside the 31.
                 const fs::path longHost = d.root / std::string(31 - d.root.string().size() - 1, 'h');
                 fs::rename(d.host, longHost);
                 // The door is still started in the original host directory, so an empty one has
                 // to exist after the rename.
                 fs::create_directory(d.host);
                 setLine(d.door / "TAVRIN.DAT", 0, longHost.string(), 6);
               }});
  v.push_back({"KitLineEmpty", [](DoorDir& d) { setLine(d.door / "TAVRIN.DAT", 1, "", 6); }});
  v.push_back({"KitLineOverlong", [](DoorDir& d) { setLine(d.door / "TAVRIN.DAT", 1, d.root.string() + "/" + std::string(40, 'k') + "/", 6); }});
  // A directory under the log's name cannot be opened for writing, while the visit file holds a
  // number far above 32767, so there is something to report and no log to take it.
  v.push_back({"LogIsADirectory", [](DoorDir& d) {
                 fs::create_directory(d.door / "TAVRIN.ERR");
                 writeBytes(d.door / "parwick.dat", "99999\r\n");
               }});
  v.push_back({"PlayerFileWriteOnly", [](DoorDir& d) { mode(d.host / "PLAYER.DAT", P::owner_write); }, true});
  return v;
}

// One change to a healthy node, drawn from the seed.
using Mutation = std::function<void(DoorDir&, Variant&, std::mt19937&)>;

// The list must not be empty, since size() - 1 would wrap round. The result refers into the list,
// and callers often pass a temporary one, so they copy the value within the same statement.
template <typename T>
const T& pick(const std::vector<T>& from, std::mt19937& rng) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// Builds the list that generated variants pick from by position, so adding, removing or moving an
// entry changes what the seed yields. Each mutation adds to the label, which is how a failure
// tells what was done to its node. Some throw when an earlier one left a file missing or of
// another kind, and differ() then drops the variant.
std::vector<std::pair<std::string, Mutation>> mutations() {
  using P = fs::perms;
  std::vector<std::pair<std::string, Mutation>> m;
  const std::vector<std::string> numbers = {"",   "0",     "1",      "2",     "3",          "-1",          "30",
                                            "32766", "32767", "32768", "-32768", "-32769", "99999999999", "1e3",
                                            " 7",   "x",     "2.5",    "\xff",  "\x1b[2J",  "65535",       "38400"};
  const std::vector<std::string> texts = {"",          " ",      "FOSSIL", "fossil", "UART",   "Brannoc", "BRANNOC ",
                                          "Elsbeth",   "\x01\x02", "\xe9t\xe9", std::string(300, 'z'), "YES", "FAIRY YES"};
  // A line of INFO.1 (0-based index) set to a number or a text at the edges.
  m.push_back({"drop line", [=](DoorDir& d, Variant& v, std::mt19937& rng) {
                 const std::size_t line = std::uniform_int_distribution<std::size_t>(0, 13)(rng);
                 const bool number = line == 0 || line == 1 || line == 4 || line == 8 || line == 9 || line == 10;
                 std::string text = number ? pick(numbers, rng) : pick(texts, rng);
                 // A serial device is never opened by the test: the line stays FOSSIL.
                 if (line == 8 && text != "0" && text != "") text = pick(std::vector<std::string>{"1", "4", "9", "70000", "-1"}, rng);
                 // Whatever was drawn, this line ends as 1, 4, 9, 70000 or -1: a drawn 30 is
                 // replaced by one of those five, a drawn 0 or empty text by 9.
                 if (line == 8 && (text == "0" || text.empty())) text = "9";  // local mode needs the sysop's terminal
                 // Three minutes are one minute boundary from two: a race, not a variant.
                 if (line == 4 && (text == "3" || text == "2.5")) text = "4";
                 if (line == 11) text = pick(std::vector<std::string>{"FOSSIL", "fossil", "x FOSSIL y"}, rng);
                 setLine(d.host / "INFO.1", line, text, 14);
                 v.label += " drop" + std::to_string(line + 1);
               }});
  m.push_back({"minutes", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 const std::string minutes = pick(std::vector<std::string>{"0", "1", "2", "-1", "-32768", "4", "32767"}, rng);
                 setLine(d.host / "INFO.1", 4, minutes, 14);
                 v.label += " minutes" + minutes;
               }});
  m.push_back({"drop lines cut", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 std::vector<std::string> l = lines(d.host / "INFO.1");
                 // Keeps 0 to 13 lines, so at least the last of the 14 is gone. A file an earlier
                 // mutation cut shorter still is padded with empty lines instead.
                 l.resize(std::uniform_int_distribution<std::size_t>(0, 13)(rng));
                 writeBytes(d.host / "INFO.1", joinLines(l));
                 v.label += " drop-cut" + std::to_string(l.size());
               }});
  m.push_back({"line ends", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 const fs::path f = pick(std::vector<fs::path>{d.host / "INFO.1", d.door / "TAVRIN.DAT", d.host / "NODE1.DAT"}, rng);
                 std::string text = readBytes(f), out;
                 const std::string end = pick(std::vector<std::string>{"\n", "\r", "\r\r\n", " \r\n"}, rng);
                 for (std::size_t i = 0; i < text.size(); ++i) {
                   // Only the pair of carriage return and line feed is exchanged, and a lone one
                   // of either is copied as it is. With "\r" as the new end, "A\r\nB" becomes
                   // "A\rB". The extra step passes over the line feed.
                   if (text.compare(i, 2, "\r\n") == 0) {
                     out += end;
                     ++i;
                   } else {
                     out += text[i];
                   }
                 }
                 writeBytes(f, out);
                 v.label += " ends:" + f.filename().string();
               }});
  m.push_back({"config line", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 // Index 0 is the host line and index 1 the kit line. Both draw from the same
                 // texts, so the kit line may name the host directory too.
                 const std::size_t line = std::uniform_int_distribution<std::size_t>(0, 1)(rng);
                 const std::string host = d.host.string();
                 const std::string text = pick(
                     std::vector<std::string>{"", host, host + "/", host + "\\", " " + host + "/", host + "/   ",
                                              host + "/" + std::string(31 - host.size() - 1, ' ') + "tail", host.substr(0, host.size() - 1),
                                              "../host/", "./", "../host", host + "//", host + "/../host/",
                                              d.root.string() + "/" + std::string(20, 'q') + "/", "/", "\xff/"},
                     rng);
                 setLine(d.door / "TAVRIN.DAT", line, text, 6);
                 v.label += " config" + std::to_string(line + 1);
               }});
  m.push_back({"config cut", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 std::vector<std::string> l = lines(d.door / "TAVRIN.DAT");
                 l.resize(std::uniform_int_distribution<std::size_t>(0, 5)(rng));
                 writeBytes(d.door / "TAVRIN.DAT", joinLines(l));
                 v.label += " config-cut" + std::to_string(l.size());
               }});
  m.push_back({"node file", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 const std::string text = pick(std::vector<std::string>{"", "PORT 5", "port 5\r\nPORT", std::string(70000, 'p')}, rng);
                 writeBytes(d.host / "NODE1.DAT", text);
                 v.label += " node";
               }});
  m.push_back({"player file size", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 // Sizes sit at and one byte to either side of the ends of the first three
                 // records, 236, 472 and 708.
                 const std::uintmax_t size = pick(std::vector<std::uintmax_t>{0, 235, 236, 237, 471, 472, 473, 707, 708, 709}, rng);
                 // A smaller size cuts the file and a larger one fills it with zero bytes. A
                 // missing file makes the call throw.
                 fs::resize_file(d.host / "PLAYER.DAT", size);
                 v.label += " players" + std::to_string(size);
               }});
  m.push_back({"player index", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 const int index = std::uniform_int_distribution<int>(-1, 3)(rng);
                 // Index and name are chosen together. Index 3 lies one past the third record, at
                 // bytes 708 to 943, and -1 borrows the first name because it has none of its own.
                 const char* names[] = {"Brannoc", "Elsbeth", "Mordane", "Nobody"};
                 d.writeDrop(dropLines({.playerIndex = index, .name = names[index < 0 ? 0 : index]}));
                 v.label += " index" + std::to_string(index);
               }});
  m.push_back({"file kind", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 const fs::path f = pick(std::vector<fs::path>{d.door / "TAVRIN.DAT", d.host / "NODE1.DAT", d.host / "INFO.1",
                                                               d.host / "PLAYER.DAT", d.door / "parwick.dat"},
                                         rng);
                 // 0 makes a directory, 1 a fifo, 2 a dangling link and 3 a link to /dev/null. For
                 // 4 nothing is put back, so the file is simply missing.
                 const int kind = std::uniform_int_distribution<int>(0, 4)(rng);
                 std::error_code ec;
                 fs::remove(f, ec);
                 if (kind == 0) fs::create_directory(f);
                 if (kind == 1) mkfifo(f.c_str(), 0644);
                 if (kind == 2) fs::create_symlink(d.root / "gone" / "x", f);
                 if (kind == 3) fs::create_symlink("/dev/null", f);
                 v.label += " kind" + std::to_string(kind) + ":" + f.filename().string();
               }});
  m.push_back({"visit file", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 const std::string text =
                     pick(std::vector<std::string>{"1\r\n", "-1\r\n2\r\n", "32768\r\n", "x\r\n", "", "-1\r\n-1\r\n1", std::string(5000, '7')}, rng);
                 writeBytes(d.door / "parwick.dat", text);
                 v.label += " visits";
               }});
  m.push_back({"case of names", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                 // Only the case of the name changes. On a file system that tells cases apart the
                 // exact name is gone, and a lookup must ignore case to find the file.
                 const auto [from, to] = pick(std::vector<std::pair<fs::path, fs::path>>{{d.host / "PLAYER.DAT", d.host / "player.dat"},
                                                                                           {d.host / "INFO.1", d.host / "info.1"},
                                                                                           {d.door / "TAVRIN.DAT", d.door / "Tavrin.Dat"}},
                                              rng);
                 std::error_code ec;
                 fs::rename(from, to, ec);
                 v.label += " case:" + to.filename().string();
               }});
  // These three need another user, inode flags or a mount, so without root they are not in the
  // list at all, rather than drawn and skipped.
  if (root()) {
    m.push_back({"permissions", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                   // The mutation changes the variant itself. differ() reads this mark only after
                   // the preparation, so it still governs the ownership of the tree and the user
                   // both programs run as.
                   v.asNobody = true;
                   const auto [path, perms] = pick(
                       std::vector<std::pair<fs::path, P>>{
                           {d.host / "PLAYER.DAT", P::owner_read},
                           {d.host / "PLAYER.DAT", P::owner_write},
                           {d.host / "PLAYER.DAT", P::none},
                           {d.host / "INFO.1", P::owner_read},
                           {d.host / "INFO.1", P::none},
                           {d.host / "NODE1.DAT", P::none},
                           {d.door / "TAVRIN.DAT", P::owner_write},
                           {d.host, P::owner_read | P::owner_exec},
                           {d.host, P::owner_exec},
                           {d.door, P::owner_read | P::owner_exec},
                           {d.door, P::owner_write | P::owner_exec},
                           {d.host, P::owner_write | P::owner_exec},
                       },
                       rng);
                   mode(path, perms);
                   v.label += " mode:" + path.filename().string();
                 }});
    m.push_back({"flags", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                   v.needsRootToPrepare = true;
                   const auto [path, flag] = pick(std::vector<std::pair<fs::path, int>>{{d.host / "PLAYER.DAT", FS_APPEND_FL},
                                                                                       {d.host / "PLAYER.DAT", FS_IMMUTABLE_FL},
                                                                                       {d.host / "INFO.1", FS_IMMUTABLE_FL},
                                                                                       {d.host / "INFO.1", FS_APPEND_FL},
                                                                                       {d.host, FS_APPEND_FL},
                                                                                       {d.door, FS_APPEND_FL}},
                                                  rng);
                   // An earlier mutation may have removed the file or put a fifo in its place. The
                   // variant then goes on without the flag, and its label does not mention one.
                   if (!fs::is_regular_file(path) && !fs::is_directory(path)) return;
                   setFlags(path, flag);
                   v.label += " flag:" + path.filename().string();
                 }});
    m.push_back({"small file system", [](DoorDir& d, Variant& v, std::mt19937& rng) {
                   v.needsRootToPrepare = true;
                   const fs::path dir = pick(std::vector<fs::path>{d.host, d.door}, rng);
                   if (fs::is_symlink(dir)) return;
                   // 0 means filled to the last block, 1 and 2 leave that many pages free.
                   smallFileSystem(dir, std::uniform_int_distribution<int>(0, 2)(rng));
                   v.label += " fs:" + dir.filename().string();
                 }});
  }
  m.push_back({"file-size limit", [](DoorDir&, Variant& v, std::mt19937& rng) {
                 // 235 stops one byte short of the first record and 236 just holds it, 3 and 100
                 // are too small for much of anything, and 100000 is far beyond the player
                 // records.
                 v.fileLimit = pick(std::vector<rlim_t>{0, 3, 100, 235, 236, 471, 709, 100000}, rng);
                 v.label += " fsize" + std::to_string(*v.fileLimit);
               }});
  return m;
}

// The test is the caller on the door's standard I/O: a drop file that names a serial line
// this machine has is given one it lacks, so no real device is ever opened.
void keepOffSerialDevices(const DoorDir& d) {
  // A missing file, another kind of file or a link is left alone, and so is a drop file of fewer
  // than 12 lines, since the line looked at is the twelfth.
  const fs::path drop = d.host / "INFO.1";
  if (!fs::is_regular_file(drop) || fs::is_symlink(drop)) return;
  std::vector<std::string> l = lines(drop);
  if (l.size() < 12) return;
  std::string fossil = l[11];
  // The cast matters because drawn lines may hold bytes above 127, and toupper() is not defined
  // for negative values.
  for (char& c : fossil) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (fossil.find("FOSSIL") != std::string::npos) return;
  l[8] = "9";
  writeBytes(drop, joinLines(l));
}

// Each variant carries a seed of its own, so a mutation that starts to draw more or fewer numbers
// changes the variants that use it and not those that come after.
struct Generated {
  std::uint32_t seed;
  std::vector<std::size_t> picks;
};

// Every variant's mutations, drawn once from the seed.
std::vector<Generated> generated(std::size_t mutationCount, std::size_t smallFileSystemIndex) {
  std::mt19937 rng(kSeed);
  std::vector<Generated> g;
  for (int i = 0; i < kGenerated; ++i) {
    Generated one{static_cast<std::uint32_t>(rng()), {}};
    const int count = std::uniform_int_distribution<int>(1, 2)(rng);
    // The same mutation may be drawn twice, and then it works on what its first turn left.
    for (int k = 0; k < count; ++k) one.picks.push_back(std::uniform_int_distribution<std::size_t>(0, mutationCount - 1)(rng));
    // A small file system goes under the files before anything else changes them.
    std::stable_partition(one.picks.begin(), one.picks.end(), [&](std::size_t p) { return p == smallFileSystemIndex; });
    g.push_back(one);
  }
  return g;
}

// Every entry under the tree: kind, mode, size, contents, modification and change times.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  // Keyed by path, so comparing two maps also shows entries that came or went. The change time is
  // what gives away an edit that was undone, since a program can set the modification time back
  // but not this one. Access times are left out because reading may move them.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // Takes the link itself and not its target, so a dangling link has an entry as well.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    // Contents are read from regular files only, as opening a fifo would block. From 100000 bytes
    // on, size and times have to do.
    if (S_ISREG(st.st_mode) && st.st_size < 100000) entry += " " + readBytes(it->path());
    out[it->path().string()] = entry;
  }
  return out;
}

// Returns the steps that run in the new process before the program starts. It keeps copies of its
// arguments, so it does not depend on them living on. A step that fails ends the process with 126,
// so no program ever runs under the wrong user or limit.
std::function<void()> inChild(const Variant& v, const std::string& standardError) {
  return [v, standardError] {
    if (!standardError.empty()) {
      // Opened before root is given up, so the ordinary user needs no rights on its directory.
      // Close-on-exec applies to this descriptor alone: the copy made as number 2 stays open in
      // the program.
      const int fd = ::open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    }
    if (v.fileLimit) {
      // Soft and hard limit are set alike, so an ordinary user's process cannot raise it again.
      const rlimit r{*v.fileLimit, *v.fileLimit};
      if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(126);
    }
    // Groups go first and the user last: once the user id has changed, the process may no longer
    // change its groups.
    if (v.asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
  };
}

// Reads the first string value under the key, which must follow its colon without a space. "?"
// stands for a key that is missing or not a string, so it is not taken for an empty value.
std::string jsonText(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "?";
  std::string out;
  // The added 4 covers the two quotes round the key, the colon and the opening quote. For
  // "outcome" that is 7 + 4 = 11 characters to the start of the value.
  for (std::size_t i = at + key.size() + 4; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    const char c = json[++i];
    if (c == 'u') {
      out += static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
  }
  return out;
}

// A failure ends a visit; a notice ends nothing and is no verdict.
bool endsAVisit(const std::string& message) {
  return message.ends_with("Terminating...") || message.ends_with("Terminating ...") ||
         message.starts_with("File access error #");
}

// What one visit showed: which screens appeared in the transcript, and the messages that ended it,
// from logs first and then from standard error. The messages are compared as a list, so their
// number and order count too.
struct DoorSaw {
  bool title = false, castle = false, forest = false;
  std::vector<std::string> failures;
  std::string transcript;
};

// The door visits the node: every "<More>" and "Press a key" gets a key, the castle a "Q".
DoorSaw visit(const DoorDir& dir, const Variant& v, const fs::path& standardError) {
  PtyOptions o = xtermTerminal();
  o.workingDirectory = dir.host.string();
  o.raw = true;
  o.env["LD_PRELOAD"] = PARWICK_SHORT_WAIT_SHIM;
  // A sanitized door lets the shim come before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Added after whatever the environment already holds, so the options the tests were started with
  // still reach the door.
  o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  o.beforeStart = inChild(v, standardError.string());
  PtyProcess door = PtyProcess::exec(PARWICK_BINARY, {"/CP" + dir.door.string(), "/N1"}, o);
  std::string text;
  // Marks how much of the text has been answered. Only what follows is searched, so an old prompt
  // does not get a second key.
  std::size_t seen = 0;
  std::string lastKey;
  // The bound ends the loop even if the door keeps asking. Keys sent again after a time-out count
  // as steps too.
  for (int step = 0; step < 12; ++step) {
    std::string key;
    const auto r = door.readUntil(
        [&](std::string_view chunk) {
          text += chunk;
          // The whole unanswered text is searched and not just the new chunk, because a prompt may
          // arrive in pieces.
          const std::string fresh = text.substr(seen);
          const std::size_t command = fresh.find("Your command, ");
          // The castle's prompt counts once its colon has come, so the key is not sent while the
          // caller's name is still being written. It also wins over a pause prompt in the same
          // stretch of text.
          if (command != std::string::npos && fresh.find(':', command) != std::string::npos) key = "Q";
          else if (fresh.find("<More>") != std::string::npos || fresh.find("Press a key") != std::string::npos) key = " ";
          return !key.empty();
        },
        3000);
    if (!r) {
      // No new prompt: the door has ended, or the key came before its wait began and was
      // dropped with what came before; then it waits still, and gets the key again.
      if (!door.running()) break;
      if (!lastKey.empty() && door.waitUntilReading(1000)) door.write(lastKey);
      continue;
    }
    seen = text.size();
    // The key waits until the door is reading, as input that comes earlier may be thrown away.
    if (!door.waitUntilReading(kDoorWait)) break;
    door.write(key);
    lastKey = key;
  }
  const auto status = door.waitForExit(kDoorWait);
  DoorSaw saw;
  saw.transcript = door.transcript();
  EXPECT_TRUE(status && status->exitedWith(0)) << v.label << "\n" << saw.transcript;
  saw.title = saw.transcript.find("The Parwick Stone v1.0") != std::string::npos;
  saw.castle = saw.transcript.find("Your command, ") != std::string::npos;
  saw.forest = saw.transcript.find("You explore the forest") != std::string::npos;
  std::error_code ec;
  // Looked for in the whole tree, because the directory the log goes to differs from case to case.
  // A directory of that name is no log.
  std::vector<fs::path> logs;
  for (auto it = fs::recursive_directory_iterator(dir.root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "TAVRIN.ERR" && it->is_regular_file(ec)) logs.push_back(it->path());
  // The first 19 characters of a log line are passed over to reach the message. Shorter lines have
  // none and are ignored.
  for (const auto& log : logs)
    for (const auto& line : splitLines(readBytes(log)))
      if (line.size() >= 19 && endsAVisit(line.substr(19))) saw.failures.push_back(line.substr(19));
  // What no log took went to standard error.
  for (const auto& line : splitLines(readBytes(standardError))) {
    // The message lies between the 9 characters of "parwick: " and this mark, so it compares equal
    // to the same message taken from a log.
    const std::string mark = " (could not be logged in ";
    const std::size_t cut = line.find(mark);
    if (line.starts_with("parwick: ") && cut != std::string::npos && endsAVisit(line.substr(9, cut - 9)))
      saw.failures.push_back(line.substr(9, cut - 9));
  }
  return saw;
}

// Runs after the mutations, so their modes are kept and only the owner changes. Links are changed
// themselves and not followed, since one may lead to /dev/null, whose owner must stay as it is.
void prepareAsOwner(DoorDir& dir, bool nobody) {
  if (!nobody) return;
  fs::permissions(dir.root, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  std::error_code ec;
  if (lchown(dir.root.c_str(), kNobody, kNobody) != 0) return;
  for (auto it = fs::recursive_directory_iterator(dir.root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    (void)lchown(it->path().c_str(), kNobody, kNobody);
}

// One tally for the whole process: when several shards run in it, each prints the counts gathered
// so far.
std::map<std::string, int>& verdicts() {
  static std::map<std::string, int> seen;
  return seen;
}

// Runs one variant through check and the door; "" when they agree, else why not.
std::string differ(Variant v, const std::function<void(DoorDir&, Variant&)>& build) {
  DoorDir dir;
  // Flags and mounts go before the directory does, however the variant ends.
  struct Undo {
    // Declared after the directory, so it is destroyed before it, on early returns too. Unmounting
    // a directory that has no mount just fails and is ignored, and the detaching form works even
    // while something still uses the mount.
    DoorDir& dir;
    ~Undo() {
      clearFlags(dir.root);
      for (const fs::path& m : {dir.host, dir.door}) (void)umount2(m.c_str(), MNT_DETACH);
    }
  } undo{dir};
  dir.layOut();
  // The door's standard error goes here, outside the tree, so it leaves no trace among the files
  // of the node.
  TempDir aside;
  try {
    build(dir, v);
  } catch (const std::exception&) {
    return "";  // a change that met what an earlier one left (a file now a directory): nothing to compare
  }
  prepareAsOwner(dir, v.asNobody);
  if (::testing::Test::HasFatalFailure()) return "could not prepare " + v.label;

  // Taken once mutations and ownership are done, so any difference later on comes from check
  // alone.
  const auto before = snapshot(dir.root);
  PtyOptions o;
  o.workingDirectory = dir.host.string();
  o.beforeStart = inChild(v, "");
  // Check has to go first: a visit may write to the node's files, and check would then judge a
  // different node from the one the door met.
  PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", "--json", dir.door.string(), "1"}, o);
  const auto status = p.waitForExit(kDoorWait);
  const std::string json = p.transcript();
  // A time-out or a death by signal counts as -1, which no branch below takes for success.
  const int code = status && status->exited() ? status->code : -1;
  std::string why;
  if (snapshot(dir.root) != before) why += "check changed the tree; ";
  const std::string outcome = jsonText(json, "outcome");
  const std::string logs = jsonText(json, "doorLogs");
  ++verdicts()[outcome + (code == 0 ? "" : " (exit 1)")];

  DoorSaw saw = visit(dir, v, fs::path(aside / "stderr"));

  // An empty "doorLogs" means the door must report nothing, any other value exactly that one
  // message. A missing key reads as "?", which matches no real message.
  const std::vector<std::string> none, logged{logs};
  const auto& expected = logs.empty() ? none : logged;
  // Under a file-size limit too small for a line the message reaches no file at all, as
  // check says; the verdict must still agree.
  const bool lineTooLong = v.fileLimit && *v.fileLimit < 200 && saw.failures.empty() &&
                           json.find("the file-size limit of " + std::to_string(*v.fileLimit) + " bytes stops the line") != std::string::npos;
  if (lineTooLong) saw.failures = expected;
  // Gathers every disagreement instead of stopping at the first, so one failure shows the whole
  // picture.
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) why += what + "; ";
  };
  // The outcome "castle" comes in two kinds, told apart by the exit code: 0 promises a visit
  // without a failure, another code a visit that gets there but is spoiled.
  if (outcome == "castle" && code == 0) {
    expect(saw.castle, "check: all good, the door never reached the castle");
    expect(saw.failures.empty(), "check: all good, the door reported a failure");
  } else if (outcome == "castle") {
    expect(saw.castle, "check: castle, the door never reached it");
    expect(saw.failures == expected, "check: spoiled, the door logged otherwise");
    // What spoils only a kiss spoils nothing of this visit, which leaves at the castle.
    expect(!saw.failures.empty() || json.find("\"kind\":\"kiss-problem\"") != std::string::npos,
           "check: spoiled, the door reported nothing");
  } else if (outcome == "ends-at-start-up") {
    expect(!saw.title, "check: ends at start-up, the door showed the title");
    expect(saw.failures == expected, "the door logged otherwise");
  } else if (outcome == "ends-silently") {
    // The two silent facts go together here: no title on the screen and no message in a log or on
    // standard error.
    expect(!saw.title, "check: ends before the title, the door showed it");
    expect(saw.failures.empty(), "check: nothing logged, the door logged");
  } else if (outcome == "turned-away") {
    expect(saw.forest && !saw.castle, "check: turned away, the door did otherwise");
    expect(saw.failures == expected, "the door logged otherwise");
  } else if (outcome == "ends-at-title") {
    expect(saw.title && !saw.castle, "check: ends at the title, the door did otherwise");
    expect(saw.failures == expected, "the door logged otherwise");
  } else {
    // Reached for an unknown outcome and also for "?", so a check that crashed or printed no JSON
    // is a disagreement.
    why += "no verdict from check; ";
  }
  if (why.empty()) return "";
  std::string door;
  for (const auto& f : saw.failures) door += " [" + f + "]";
  return v.label + ": " + why + "\n  check: " + json + "\n  door: title " + std::to_string(saw.title) + " castle " +
         std::to_string(saw.castle) + " forest " + std::to_string(saw.forest) + " logged" + door;
}

// Mounts made here stay in this process's own mount namespace.
bool ownMountNamespace() {
  // Done once per process and remembered. The recursive private mark is needed because mounts are
  // often shared, and a new namespace alone would still pass them on to the one it came from.
  static const bool done = root() && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return done;
}

TEST(CheckDifferential, FixedCasesAgreeWithTheDoor) {
  int skipped = 0;
  for (const Variant& v : fixedCases()) {
    SCOPED_TRACE(v.label);
    // Asks for the namespace only when the case needs root, so the other cases also run where none
    // can be had.
    if (v.needsRoot() && !(root() && ownMountNamespace())) {
      ++skipped;
      continue;
    }
    EXPECT_EQ(differ(v, [&](DoorDir& d, Variant&) { v.prepare(d); }), "");
  }
  // Comes after the loop, so the cases that could run have run, and a failure among them still
  // counts as a failure.
  if (skipped) GTEST_SKIP() << skipped << " cases need root (other users, chattr, mounts)";
}

class CheckDifferentialShard : public ::testing::TestWithParam<int> {};

TEST_P(CheckDifferentialShard, GeneratedVariantsAgreeWithTheDoor) {
  // Root draws mounts as well, and without a namespace of its own those would show up in the rest
  // of the system. An ordinary user draws none and goes on.
  if (root() && !ownMountNamespace()) GTEST_SKIP() << "no mount namespace of its own";
  const auto all = mutations();
  // Starts one past the end, a position no pick can have, so the reordering does nothing when the
  // list has no small file system.
  std::size_t fsIndex = all.size();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].first == "small file system") fsIndex = i;
  const auto variants = generated(all.size(), fsIndex);
  // Shard 3 runs variants 3, 11, 19 and so on up to 275.
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < variants.size(); i += kShards) {
    const Generated& g = variants[i];
    Variant v{"variant " + std::to_string(i) + ":", {}};
    EXPECT_EQ(differ(v,
                     [&](DoorDir& d, Variant& into) {
                       // Starts afresh from the variant's own seed, so a variant gives the same
                       // node whichever shards ran before. The second mutation goes on drawing
                       // where the first one stopped.
                       std::mt19937 rng(g.seed);
                       for (std::size_t k : g.picks) all[k].second(d, into, rng);
                       // Has to come last, since any of the mutations may have rewritten the drop
                       // file's lines.
                       keepOffSerialDevices(d);
                     }),
              "");
  }
  for (const auto& [verdict, count] : verdicts()) std::printf("%3d %s\n", count, verdict.c_str());
  if (!root()) std::printf("variants of other users, flags and mounts need root: not drawn\n");
}

INSTANTIATE_TEST_SUITE_P(Shards, CheckDifferentialShard, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tavrin::test
