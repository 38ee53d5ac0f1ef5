// Every state a crash on the way out could leave on disk, each then met by the real door.
// A kiss visit and a leave visit run once under the fault shim's recorder, which notes each
// call that changed a file, with what it wrote. From the record the test builds: every
// prefix of those calls (a process killed there: the page cache keeps all it did), and, for
// a power cut at each point, every state an ordered-journal file system allows (what was
// synced, and names changed before any sync, persist in order; what was written since the
// file's last sync may be lost, a write crossing a 512-byte sector in part; names changed
// since the last sync persist as a prefix). In each state the node's next door runs once:
// after its start-up PLAYER.DAT's record and INFO.1 are both from one visit, no reward is
// there without its entry, every line of parwick.dat is whole, and that visit plays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/files/writeback_journal.h"
#include "support/door_run.h"
#include "support/temp_dir.h"
#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

struct Op {
  std::string call;  // open, write, truncate, fsync, rename, unlink
  unsigned long inode = 0;
  long long offset = 0;
  std::string path, path2, data;
};

std::vector<Op> readRecord(const fs::path& file) {
  std::vector<Op> ops;
  const std::string text = fs::exists(file) ? readBytes(file) : "";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string head = text.substr(at, end - at);
    char call[32], first[1024], second[1024] = "";
    unsigned long inode = 0;
    long long offset = 0;
    std::size_t length = 0;
    if (std::sscanf(head.c_str(), "%31s %lu %lld %zu %1023s %1023s", call, &inode, &offset, &length, first, second) < 5)
      break;
    Op op{call, inode, offset, first, second, text.substr(end + 1, length)};
    at = end + 1 + length + 1;
    ops.push_back(op);
  }
  return ops;
}

// Names and contents: what a directory tree holds.
struct State {
  std::map<std::string, unsigned long> names;
  std::map<unsigned long, std::string> data;
  std::string key() const {
    std::string k;
    for (const auto& [name, inode] : names) {
      const auto it = data.find(inode);
      k += name + '\0' + (it != data.end() ? it->second : "") + '\0';
    }
    return k;
  }
};

State snapshot(const DoorDir& dir) {
  State s;
  for (const fs::path& sub : {dir.host, dir.door}) {
    for (const auto& entry : fs::directory_iterator(sub)) {
      if (!entry.is_regular_file()) continue;
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      s.names[entry.path().string()] = st.st_ino;
      s.data[st.st_ino] = readBytes(entry.path());
    }
  }
  return s;
}

void writeInto(std::string& data, long long offset, std::string_view bytes) {
  const auto end = static_cast<std::size_t>(offset) + bytes.size();
  if (data.size() < end) data.resize(end, '\0');
  data.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
}

// One op's part that may persist or be lost on its own: a whole op, or a sector's share of
// a write.
struct Piece {
  std::size_t op = 0;
  long long from = 0, to = 0;  // the write's bytes [from, to) of the file
};

constexpr long long kSector = 512;

std::vector<Piece> piecesOf(const std::vector<Op>& ops, std::size_t i) {
  const Op& op = ops[i];
  if (op.call != "write") return {{i, 0, 0}};
  std::vector<Piece> pieces;
  const long long end = op.offset + static_cast<long long>(op.data.size());
  for (long long from = op.offset; from < end;) {
    const long long to = std::min(end, (from / kSector + 1) * kSector);
    pieces.push_back({i, from, to});
    from = to;
  }
  return pieces;
}

bool isNameOp(const Op& op) { return op.call == "open" || op.call == "rename" || op.call == "unlink"; }

void apply(State& s, const Op& op, std::optional<Piece> only = std::nullopt) {
  if (op.call == "open") {
    if (!s.names.count(op.path)) s.names[op.path] = op.inode;
    s.data.try_emplace(op.inode);
  } else if (op.call == "rename") {
    const auto it = s.names.find(op.path);
    if (it == s.names.end()) return;
    s.names[op.path2] = it->second;
    s.names.erase(op.path);
  } else if (op.call == "unlink") {
    s.names.erase(op.path);
  } else if (op.call == "write") {
    std::string& data = s.data[op.inode];
    if (only) writeInto(data, only->from, std::string_view(op.data).substr(static_cast<std::size_t>(only->from - op.offset),
                                                                             static_cast<std::size_t>(only->to - only->from)));
    else writeInto(data, op.offset, op.data);
  } else if (op.call == "truncate") {
    s.data[op.inode].resize(static_cast<std::size_t>(op.offset), '\0');
  }
}

// The states a power cut after the first k ops may leave.
std::vector<State> powerCutStates(const State& initial, const std::vector<Op>& ops, std::size_t k) {
  // The last sync of anything, and each inode's own last sync, before the cut.
  std::optional<std::size_t> lastSync;
  std::map<unsigned long, std::size_t> lastSyncOf;
  for (std::size_t i = 0; i < k; ++i)
    if (ops[i].call == "fsync") {
      lastSync = i;
      lastSyncOf[ops[i].inode] = i;
    }
  // Writes past the file's end then: a file grows in order, so such writes persist as a
  // prefix (a lost one leaves no hole under a kept one).
  std::vector<bool> extending(k, false);
  {
    State s = initial;
    for (std::size_t i = 0; i < k; ++i) {
      if (ops[i].call == "write") extending[i] = ops[i].offset >= static_cast<long long>(s.data[ops[i].inode].size());
      apply(s, ops[i]);
    }
  }
  std::vector<std::size_t> looseNames;  // name changes after the last sync, in order
  std::map<unsigned long, std::vector<Piece>> looseData;
  std::vector<bool> durable(k, false);
  for (std::size_t i = 0; i < k; ++i) {
    const Op& op = ops[i];
    if (op.call == "fsync") continue;
    if (isNameOp(op)) {
      durable[i] = lastSync && *lastSync > i;
      if (!durable[i]) looseNames.push_back(i);
    } else {
      const auto synced = lastSyncOf.find(op.inode);
      durable[i] = synced != lastSyncOf.end() && synced->second > i;
      if (!durable[i])
        for (const Piece& p : piecesOf(ops, i)) looseData[op.inode].push_back(p);
    }
  }
  // Per inode, the pieces that persist: any subset of a few overwrites, else a prefix.
  std::vector<std::vector<std::vector<Piece>>> choices;
  for (const auto& [inode, pieces] : looseData) {
    std::vector<std::vector<Piece>> mine;
    const bool extends = std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) { return extending[p.op]; });
    if (pieces.size() <= 3 && !extends) {
      for (unsigned mask = 0; mask < (1u << pieces.size()); ++mask) {
        std::vector<Piece> kept;
        for (std::size_t b = 0; b < pieces.size(); ++b)
          if (mask & (1u << b)) kept.push_back(pieces[b]);
        mine.push_back(kept);
      }
    } else {
      for (std::size_t n = 0; n <= pieces.size(); ++n) mine.emplace_back(pieces.begin(), pieces.begin() + static_cast<long>(n));
    }
    choices.push_back(mine);
  }
  std::vector<State> states;
  std::vector<std::size_t> pick(choices.size(), 0);
  for (;;) {
    std::set<std::pair<std::size_t, long long>> keptPieces;
    for (std::size_t c = 0; c < choices.size(); ++c)
      for (const Piece& p : choices[c][pick[c]]) keptPieces.insert({p.op, p.from});
    for (std::size_t names = 0; names <= looseNames.size(); ++names) {
      std::set<std::size_t> keptNames(looseNames.begin(), looseNames.begin() + static_cast<long>(names));
      State s = initial;
      for (std::size_t i = 0; i < k; ++i) {
        const Op& op = ops[i];
        if (op.call == "fsync") continue;
        if (durable[i]) apply(s, op);
        else if (isNameOp(op)) {
          if (keptNames.count(i)) apply(s, op);
        } else {
          for (const Piece& p : piecesOf(ops, i))
            if (keptPieces.count({p.op, p.from})) apply(s, op, op.call == "write" ? std::optional<Piece>(p) : std::nullopt);
        }
      }
      states.push_back(std::move(s));
    }
    std::size_t c = 0;
    while (c < choices.size() && ++pick[c] == choices[c].size()) pick[c++] = 0;
    if (c == choices.size()) break;
  }
  return states;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The state laid into another door directory: paths under the recorded root moved to the
// new one, also those the journal names.
void layInto(const State& s, const fs::path& recordedRoot, const DoorDir& dir) {
  for (const fs::path& sub : {dir.host, dir.door})
    for (const auto& entry : fs::directory_iterator(sub))
      if (entry.path().filename() != "TAVRIN.DAT") fs::remove(entry.path());
  const std::string from = recordedRoot.string(), to = dir.root.string();
  for (const auto& [name, inode] : s.names) {
    const fs::path path = replaced(name, from, to);
    if (path.filename() == "TAVRIN.DAT") continue;
    std::string data = s.data.at(inode);
    if (path.filename().string().rfind("JOURNAL.", 0) == 0) {
      if (auto e = decodeJournal(data)) {
        e->players = replaced(e->players, from, to);
        e->target = replaced(e->target, from, to);
        e->temporary = replaced(e->temporary, from, to);
        data = encodeJournal(*e);
      }
    }
    writeBytes(path, data);
  }
}

std::function<void()> recorded(const DoorDir& dir, const fs::path& record) {
  const std::string dirs = dir.host.string() + ":" + dir.door.string(), file = record.string();
  return [dirs, file] {
    setenv("LD_PRELOAD", PARWICK_FAULT_SHIM, 1);
    setenv("PARWICK_TEST_FAULT_DIRS", dirs.c_str(), 1);
    setenv("PARWICK_TEST_RECORD", file.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
}

std::function<void()> shortWaits() {
  return [] {
    setenv("LD_PRELOAD", PARWICK_SHORT_WAIT_SHIM, 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
}

std::vector<std::string> doorArgs(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// The caller is record 3, whose 236 bytes cross the file's first 512-byte sector.
const DropSpec kCaller{2, "Mordane"};
constexpr std::size_t kCallerAt = 2 * kPlayerRecordLength;
const char kEntry[] = "3\r\n";

std::string fileIn(const State& s, const fs::path& path) {
  const auto it = s.names.find(path.string());
  return it == s.names.end() ? std::string() : s.data.at(it->second);
}

struct Recording {
  State before, after;
  std::vector<Op> ops;
  fs::path root;
  bool entrySynced = false;  // the kiss's entry synced before the record's write
};

// The visit run once under the recorder: kiss (until a kiss changes the record) or leave.
Recording record(DoorDir& dir, bool kiss) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    dir.layOut(kCaller);
    // A fairy line any rewrite spells anew, so the old INFO.1 and the new one differ.
    auto lines = dropLines(kCaller);
    lines[3] = "Fairy no";
    dir.writeDrop(lines);
    for (const auto& entry : fs::directory_iterator(dir.door))
      if (entry.path().filename() != "TAVRIN.DAT" && entry.path().filename() != "NODE1.DAT") fs::remove(entry.path());
    Recording r;
    r.root = dir.root;
    r.before = snapshot(dir);
    const fs::path file = dir.root / "record";
    fs::remove(file);
    {
      DoorRun run(dir, doorArgs(dir), true, recorded(dir, file));
      run.toCastle(kCaller.name);
      if (::testing::Test::HasFatalFailure()) return {};
      run.process.waitUntilReading(kDoorWait);
      run.process.write(kiss ? "k" : "q");
      run.keyAfter("Press a key ...", " ");
      if (run.exitCode() != 0) return {};
    }
    r.after = snapshot(dir);
    r.ops = readRecord(file);
    if (kiss && fileIn(r.after, dir.host / "PLAYER.DAT") == fileIn(r.before, dir.host / "PLAYER.DAT"))
      continue;  // the fairy's kiss: no record written
    std::optional<std::size_t> append, sync, recordWrite;
    for (std::size_t i = 0; i < r.ops.size(); ++i) {
      const Op& op = r.ops[i];
      if (op.call == "write" && op.path.find("parwick.dat") != std::string::npos && op.data != "-1\r\n") append = i;
      if (op.call == "fsync" && op.path.find("parwick.dat") != std::string::npos && append && *append < i && !sync) sync = i;
      if (op.call == "write" && op.path.find("PLAYER.DAT") != std::string::npos && !recordWrite) recordWrite = i;
    }
    r.entrySynced = append && sync && recordWrite && *sync < *recordWrite;
    return r;
  }
  return {};
}

bool linesWhole(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    if (line.empty() || line.find_first_not_of("-0123456789") != std::string::npos) return false;
    at = end + 2;
  }
  return true;
}

struct Counts {
  int states = 0, oldFiles = 0, newFiles = 0, entryPending = 0;
};

// The next door of the node met in one state; its files judged at the castle, after its
// start-up, and the visit then left.
void meet(const State& state, const Recording& r, bool powerCut, const std::string& label, Counts& counts) {
  SCOPED_TRACE(label);
  DoorDir dir;
  dir.layOut(kCaller);
  layInto(state, r.root, dir);
  const fs::path players = r.root / "host" / "PLAYER.DAT", drop = r.root / "host" / "INFO.1";
  const std::string oldRecord = fileIn(r.before, players).substr(kCallerAt, kPlayerRecordLength);
  const std::string newRecord = fileIn(r.after, players).substr(kCallerAt, kPlayerRecordLength);
  const std::string oldDrop = fileIn(r.before, drop), newDrop = fileIn(r.after, drop);
  DoorRun run(dir, doorArgs(dir), true, shortWaits());
  // Start-up is over once the door asks the terminal what it is.
  run.answerDetection();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string recordNow = readBytes(dir.host / "PLAYER.DAT").substr(kCallerAt, kPlayerRecordLength);
  const std::string dropNow = readBytes(dir.host / "INFO.1");
  const std::string visits = fs::exists(dir.door / "parwick.dat") ? readBytes(dir.door / "parwick.dat") : "";
  const bool old = recordNow == oldRecord && dropNow == oldDrop, fresh = recordNow == newRecord && dropNow == newDrop;
  EXPECT_TRUE(old || fresh) << "PLAYER.DAT's record " << (recordNow == oldRecord ? "old" : recordNow == newRecord ? "new" : "neither")
                            << ", INFO.1 " << (dropNow == oldDrop ? "old" : dropNow == newDrop ? "new" : "neither");
  counts.oldFiles += old;
  counts.newFiles += fresh && !old;
  ++counts.states;
  if (recordNow == newRecord && newRecord != oldRecord) {
    const bool entry = visits.find(std::string("\r\n") + kEntry) != std::string::npos || visits.rfind(kEntry, 0) == 0;
    // A power cut keeps the entry only once the visit file syncs it before the reward.
    if (!powerCut || r.entrySynced) EXPECT_TRUE(entry) << "a reward without its entry: " << visits;
    else if (!entry) ++counts.entryPending;
  }
  EXPECT_TRUE(linesWhole(visits)) << ::testing::PrintToString(visits);
  // The visit plays: to the castle and out by Q, or turned away at the forest after a kiss.
  for (int key = 0; key < 12 && run.process.waitUntilReading(kDoorWait); ++key) {
    try {
      run.process.write("q");
    } catch (...) {
      break;
    }
  }
  EXPECT_TRUE(run.sent().find("unable to find the meadow") != std::string::npos ||
              run.sent().find("kiss the parwick stone right now") != std::string::npos)
      << "neither the castle nor the forest";
  EXPECT_EQ(run.exitCode(), 0);
  const auto log = fs::exists(dir.door / "TAVRIN.ERR") ? logMessages(dir.door / "TAVRIN.ERR") : std::vector<std::string>{};
  for (const auto& line : log) {
    EXPECT_EQ(line.find("error #"), std::string::npos) << line;
    EXPECT_EQ(line.find("Program error"), std::string::npos) << line;
  }
  if (!powerCut) {
    EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), std::vector<std::string>{});
  }
}

void everyState(bool kiss, bool powerCut) {
  DoorDir recordingDir;
  const Recording r = record(recordingDir, kiss);
  ASSERT_FALSE(r.ops.empty()) << "no visit was recorded";
  std::set<std::string> seen;
  Counts counts;
  for (std::size_t k = 0; k <= r.ops.size(); ++k) {
    std::vector<State> states;
    if (powerCut) {
      states = powerCutStates(r.before, r.ops, k);
    } else {
      State s = r.before;
      for (std::size_t i = 0; i < k; ++i) apply(s, r.ops[i]);
      states.push_back(s);
    }
    for (std::size_t n = 0; n < states.size(); ++n) {
      if (!seen.insert(states[n].key()).second) continue;
      const Op& at = k < r.ops.size() ? r.ops[k] : r.ops.back();
      meet(states[n], r, powerCut,
           "cut before call " + std::to_string(k) + " (" + at.call + " " + fs::path(at.path).filename().string() + "), state " +
               std::to_string(n),
           counts);
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("%zu calls recorded; %d distinct states met: %d with both files old, %d with both new%s\n", r.ops.size(),
              counts.states, counts.oldFiles, counts.newFiles,
              counts.entryPending > 0 ? (", " + std::to_string(counts.entryPending) +
                                         " with a reward whose entry a power cut lost (the entry is not yet synced before the reward)")
                                            .c_str()
                                      : "");
  ::testing::Test::RecordProperty("states", counts.states);
}

TEST(CrashStatesE2E, AKissVisitKilledAtEveryCall) { everyState(true, false); }
TEST(CrashStatesE2E, AKissVisitCutOffByAPowerCut) { everyState(true, true); }
TEST(CrashStatesE2E, ALeaveVisitKilledAtEveryCall) { everyState(false, false); }
TEST(CrashStatesE2E, ALeaveVisitCutOffByAPowerCut) { everyState(false, true); }

}  // namespace
}  // namespace tavrin::test
