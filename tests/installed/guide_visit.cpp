// The guide's "Run it" commands played on a pseudo-terminal as a person at a terminal
// would: the sample laid out and checked, a visit through the VARN stand-in with the node
// watched meanwhile, the record read back. Built against the installed kit alone, through
// pkg-config's tavrin_testing, by scripts/kit-check.
//   guide_visit SCRIPT DIRECTORY TAVRIN_ADMIN
#include <tavrin/testing/door_files.h>
#include <tavrin/testing/pty.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace tavrin::test;

constexpr int kBuildWait = 300000;  // the script may build first, on a loaded machine
constexpr int kWait = 60000;

int failed(const std::string& what, const PtyProcess& run) {
  std::cerr << "guide_visit: " << what << "\n--- what the terminal showed:\n" << run.transcript() << "\n";
  return 1;
}

std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: guide_visit SCRIPT DIRECTORY TAVRIN_ADMIN\n";
    return 2;
  }
  const std::string script = argv[1], directory = argv[2], admin = argv[3];
  PtyOptions o;
  o.workingDirectory = directory;
  o.raw = true;  // the terminal's answer to the door's probe arrives as typed
  o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}};
  PtyProcess run = PtyProcess::exec("/bin/bash", {"-euo", "pipefail", script}, o);

  const std::string laidOut = "Sample laid out in ";
  if (!run.readUntil(laidOut, kBuildWait)) return failed("no sample was laid out", run);
  const ReadResult root = run.readUntil(":\n", kWait);
  if (!root) return failed("the sample named no directory", run);
  const std::string bbs = root.bytes.substr(0, root.bytes.size() - 2);
  if (!run.readUntil("\ntavrin-admin check: node 1: a visit would reach the door's own screens\n", kWait))
    return failed("check did not find the sample ready", run);

  if (!run.readUntil("\x1b[6n", kWait)) return failed("the door sent no terminal probe", run);
  run.write("\x1b[25;1R");
  if (!run.readUntil("Hello, ", kWait) || !run.readUntil("Press a key", kWait))
    return failed("the door did not greet its caller", run);
  if (!run.waitUntilReading(kWait)) return failed("the door does not wait for a key", run);

  const std::string screen = output("'" + admin + "' watch --once '" + bbs + "/door' 1");
  if (screen.find("Hello, Brannoc!") == std::string::npos || screen.find("Press a key") == std::string::npos)
    return failed("watch --once showed another screen:\n" + screen, run);

  run.write(" ");
  const auto status = run.waitForExit(kWait);
  if (!status || !status->exitedWith(0)) return failed("the guide's commands did not all succeed", run);
  const tavrin::PlayerRecord brannoc = readPlayer(bbs + "/host/PLAYER.DAT", 1);
  if (brannoc.statGo != 1205)
    return failed("Brannoc has " + std::to_string(brannoc.statGo) + " gold, not 1200 and the door's five", run);
  std::cout << "guide_visit: sample, check, a visit through the stand-in, watch and players as the guide says\n";
  return 0;
}
