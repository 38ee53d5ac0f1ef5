/*
 * Wraps the plain door steps in GoogleTest assertions and judges what a visit leaves behind: drop
 * file, player record, error log and socket. DoorRun owns the running process, and its methods
 * drive it through the free functions that report success as a bool. The file checks work on text
 * or records passed in, or read the host directory afresh on each call. A fatal assertion returns
 * only from the helper it stands in, so a test that must stop there has to check for the failure
 * itself.
 */
#include "support/door_run.h"

#include "support/stone_rules.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>

namespace tavrin::test {

void leaveStaleSocket(const std::filesystem::path& path, std::optional<uid_t> owner) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, which leaves room for the terminating null that strcpy writes.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  // The mask makes bind create the file with mode 0600 (0777 without 0177). It belongs to the
  // whole process, so it is put back before any assertion can return.
  const mode_t mask = umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because the calls before the assertion may overwrite errno.
  const int error = errno;
  umask(mask);
  ::close(fd);
  // Closing the descriptor does not remove the bound path, which is what leaves the socket file
  // behind.
  ASSERT_EQ(bound, 0) << std::strerror(error);
  if (owner) {
    ASSERT_EQ(lchown(path.c_str(), *owner, *owner), 0);
  }
}

DoorRun::DoorRun(const DoorDir& dir, const std::vector<std::string>& args, bool raw,
                 std::function<void()> beforeStart)
    : process(startDoor(dir.host, args, raw, std::move(beforeStart))) {}

DoorRun::DoorRun(const std::filesystem::path& workingDirectory, const std::vector<std::string>& args)
    : process(startDoor(workingDirectory, args)) {}

DoorRun::DoorRun(const DoorDir& dir, int node) : process(startDoor(dir, node)) {}

void DoorRun::keyAfter(const std::string& text, const std::string& key, int timeoutMs) {
  // Qualified, since the plain name would find this member instead of the free function.
  ASSERT_TRUE(tavrin::test::keyAfter(process, text, key, timeoutMs)) << "never saw " << text;
}

void DoorRun::answerDetection(int timeoutMs) {
  ASSERT_TRUE(tavrin::test::answerDetection(process, timeoutMs)) << "never saw the terminal probe";
}

void DoorRun::toCastle(const std::string& name, int timeoutMs) {
  // Goes through the asserting steps rather than the free toCastle, so a failure names the screen
  // that did not come.
  answerDetection(timeoutMs);
  keyAfter("<More>", " ", timeoutMs);
  awaitCastle(name, timeoutMs);
}

void DoorRun::awaitCastle(const std::string& name, int timeoutMs) {
  ASSERT_TRUE(tavrin::test::awaitCastle(process, name, timeoutMs)) << "never saw the castle wait for " << name;
}

void DoorRun::kissToPause(int timeoutMs) {
  ASSERT_TRUE(process.waitUntilReading(timeoutMs)) << "the castle never waited for a key";
  process.write("k");
  ASSERT_TRUE(process.readUntil("Press a key ...", timeoutMs));
}

int DoorRun::exitCode(int timeoutMs) {
  auto status = process.waitForExit(timeoutMs);
  return status && status->exited() ? status->code : -1;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    // A last line without CR LF is kept, while a final CR LF adds no empty line: "A\r\nB\r\n" and
    // "A\r\nB" both give A and B.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

void expectDropRewritten(const std::string& before, const std::string& after, const std::string& fairy) {
  auto a = splitLines(before), b = splitLines(after);
  ASSERT_EQ(b.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    if (i == 3) EXPECT_EQ(b[i], fairy);
    else if (i == 4) EXPECT_TRUE(b[i] == a[i] || b[i] == std::to_string(std::stoi(a[i]) - 1)) << b[i];
    else EXPECT_EQ(b[i], a[i]) << "line " << i + 1;
  }
}

int minutesWrittenBack(const DoorDir& dir, int node) {
  const auto lines = splitLines(readBytes(dir.host / ("INFO." + std::to_string(node))));
  // A minus sign is accepted, so a negative count is returned as read and stays distinct from
  // -1000.
  if (lines.size() < 5 || lines[4].empty() || lines[4].find_first_not_of("-0123456789") != std::string::npos)
    return -1000;
  return std::stoi(lines[4]);
}

void expectMinutesWrittenBack(const DoorDir& dir, int minutes) {
  const int written = minutesWrittenBack(dir);
  EXPECT_TRUE(written == minutes || written == minutes - 1) << "INFO.1 holds " << written << " minutes, not " << minutes;
}

void preloadIntoDoor(const char* library) {
  ::setenv("LD_PRELOAD", library, 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and the new one is appended after a colon.
  const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

bool hasErrorLog(const DoorDir& dir) {
  return std::filesystem::exists(dir.host / "TAVRIN.ERR") || std::filesystem::exists(dir.door / "TAVRIN.ERR");
}

std::vector<std::string> logMessages(const std::filesystem::path& log) {
  std::vector<std::string> messages;
  // Ten characters of date, a dash and eight of time make the 19 that are cut off below.
  const std::regex stamp(R"(\d\d-\d\d-\d{4}-\d\d:\d\d:\d\d)");
  for (const auto& line : splitLines(readBytes(log))) {
    EXPECT_GE(line.size(), 19u) << line;
    // EXPECT_GE does not return, so a short line must be skipped here or substr would throw.
    if (line.size() < 19) continue;
    EXPECT_TRUE(std::regex_match(line.substr(0, 19), stamp)) << line;
    messages.push_back(line.substr(19));
  }
  return messages;
}

std::string watchedScreen(const DoorDir& dir) {
  PtyOptions o;
  o.raw = true;
  PtyProcess watcher = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", "--once", dir.door.string(), "1"}, o);
  auto status = watcher.waitForExit(kDoorWait);
  // Output counts as a screen only after exit code 0; what a failing watcher printed is dropped.
  return status && status->exitedWith(0) ? watcher.transcript() : "";
}

bool signalHandlersInstalled(pid_t pid, int timeoutMs) {
  // Signal n is bit n - 1 of the mask: SIGHUP (1) is bit 0 and SIGTERM (15) bit 14, so both
  // together are 0x4001.
  const unsigned long long wanted = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGTERM - 1));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    // Opened anew on each pass to get the current mask. A process that is gone yields no SigCgt
    // line, and the loop runs on to its timeout.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<PlayerRecord> kissedRecords(const PlayerRecord& before) {
  std::vector<PlayerRecord> records{before};
  for (const StoneRule& rule : stoneRules()) {
    // The unchanged record is already the first element.
    if (rule.fairy) continue;
    PlayerRecord r = before;
    rule.raise(r);
    records.push_back(r);
  }
  return records;
}

std::string kissOutcome(const PlayerRecord& before, const PlayerRecord& after, const std::string& dropAfter) {
  const auto lines = splitLines(dropAfter);
  const bool fairy = lines.size() > 3 && lines[3] == "FAIRY YES";
  std::string found;
  for (const StoneRule& rule : stoneRules()) {
    PlayerRecord r = before;
    rule.raise(r);
    // The whole record must match, and the fairy line must agree with the rule, as the record
    // alone cannot show the fairy.
    if (r != after || rule.fairy != fairy) continue;
    // A second matching rule makes the outcome ambiguous, which is answered like no match.
    if (!found.empty()) return "";
    found = rule.name;
  }
  return found;
}

void expectKissWrittenBack(const PlayerRecord& before, const PlayerRecord& after, const std::string& dropAfter) {
  EXPECT_NE(kissOutcome(before, after, dropAfter), "")
      << "the host's files show no outcome of the stone (record Ch " << after.statCh << " Ge " << after.statGe
      << " Xp " << after.statXp << " De " << after.statDe << " St " << after.statSt << " Hs " << after.statHs
      << ", fairy line " << (splitLines(dropAfter).size() > 3 ? splitLines(dropAfter)[3] : "missing") << ")";
}

}  // namespace tavrin::test
