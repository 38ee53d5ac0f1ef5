#pragma once
// A session on fakes over a real host directory: hostPath, kitDataPath and the player
// file point into a fresh temporary directory, which is also the working directory.
#include <string>

#include "tavrin/text.h"
#include "platform/files.h"
#include "tavrin/testing/fakes.h"
#include "support/temp_dir.h"

namespace tavrin::test {

struct HostFixture {
  HostFixture() {
    changeDirectory(dir.path());
    s.hostPath = fixedWidth(dir.path() + "/", 31);
    s.kitDataPath = fixedWidth(dir.path() + "/", 31);
    s.nodeNumber = 1;
    s.playerFilePath = dir / "PLAYER.DAT";
  }
  ~HostFixture() { clearFaults(); }

  bool ends(const std::function<void()>& f) { return t.ends(f); }
  std::string file(const std::string& name) const { return readFile(dir / name); }
  bool has(const std::string& name) const { return pathExists(dir / name); }
  void put(const std::string& name, const std::string& bytes) const { writeFile(dir / name, bytes); }
  // The error log's lines in the working directory (the fake clock stands at 12:00:00).
  std::string errorLog() const { return file("TAVRIN.ERR"); }
  static std::string logLine(const std::string& message, const std::string& time = "12:00:00") {
    return "12-22-2026-" + time + message + "\r\n";
  }

  KeepWorkingDirectory keep;
  TempDir dir;
  TestSession t;
  Session& s = t.session;
};

}  // namespace tavrin::test
