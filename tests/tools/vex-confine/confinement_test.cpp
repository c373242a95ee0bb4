// What a confined program may touch, what it inherits, and how it ends.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "confine.h"

namespace vex::testing {
namespace {

// The line cat writes to stderr when it may not open path; tests compare all of stderr with it.
std::string permissionDenied(const std::string& program, const std::string& path) {
  return program + ": " + path + ": Permission denied\n";
}

TEST(Confinement, ReadRuleAllowsItsTreeOnly) {
  TempDir dir;
  makeDirs(dir / "allowed/sub");
  makeDirs(dir / "denied");
  writeFile(dir / "allowed/sub/a.txt", "hello\n");
  writeFile(dir / "denied/b.txt", "secret\n");

  // --exec /usr lets the program start; the --read rule on allowed also covers the file in its
  // subdirectory.
  RunResult inside = runConfined({"--exec", "/usr", "--read", dir / "allowed", "--", "/bin/cat", dir / "allowed/sub/a.txt"});
  EXPECT_EQ(inside.exitCode, 0) << inside.err;
  EXPECT_EQ(inside.out, "hello\n");

  // The same rules leave a sibling tree unreadable: cat exits 1 and prints nothing.
  RunResult outside = runConfined({"--exec", "/usr", "--read", dir / "allowed", "--", "/bin/cat", dir / "denied/b.txt"});
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, permissionDenied("/bin/cat", dir / "denied/b.txt"));

  // The same for an unprivileged caller.
  chmod(dir.path().c_str(), 0755);
  // setpriv starts the launcher as uid and gid 65534; the chmod above lets that user enter the
  // directory, so what it reaches turns on the ruleset.
  RunOptions asNobody;
  asNobody.dropPrivileges = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  RunResult nobody = runConfined(
      {"--exec", "/usr", "--read", dir / "allowed", "--", "/bin/cat", dir / "allowed/sub/a.txt", dir / "denied/b.txt"},
      asNobody);
  // cat goes on past a failed file, so the allowed contents still print while status 1 comes from
  // the second file.
  EXPECT_EQ(nobody.exitCode, 1);
  EXPECT_EQ(nobody.out, "hello\n");
  EXPECT_EQ(nobody.err, permissionDenied("/bin/cat", dir / "denied/b.txt"));
}

TEST(Confinement, ListRuleShowsNamesButNotContents) {
  TempDir dir;
  writeFile(dir / "a.txt", "hello\n");

  RunResult listing = runConfined({"--exec", "/usr", "--list", dir.path(), "--", "/bin/ls", dir.path()});
  EXPECT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_EQ(listing.out, "a.txt\n");

  // Listing grants no reading of the files within.
  RunResult reading = runConfined({"--exec", "/usr", "--list", dir.path(), "--", "/bin/cat", dir / "a.txt"});
  EXPECT_EQ(reading.exitCode, 1);
  EXPECT_EQ(reading.err, permissionDenied("/bin/cat", dir / "a.txt"));

  // On a file the rule grants nothing: no rule, and no launch failure.
  RunResult onFile = runConfined({"--exec", "/usr", "--list", dir / "a.txt", "--", "/bin/cat", dir / "a.txt"});
  EXPECT_EQ(onFile.exitCode, 1);
  EXPECT_EQ(onFile.err, permissionDenied("/bin/cat", dir / "a.txt"));
}

TEST(Confinement, WritingNeedsWriteRule) {
  TempDir dir;
  makeDirs(dir / "work");
  makeDirs(dir / "files");
  writeFile(dir / "files/kept.txt", "old\n");

  // With only --read on work the redirection fails; the test expects sh's status 2 and no file
  // made.
  RunResult readOnly =
      runConfined({"--exec", "/usr", "--read", dir / "work", "--", "/bin/sh", "-c", "echo x > " + dir / "work/new"});
  EXPECT_EQ(readOnly.exitCode, 2);
  EXPECT_NE(readOnly.err.find("Permission denied"), std::string::npos) << readOnly.err;
  EXPECT_FALSE(pathExists(dir / "work/new"));

  const std::string work = dir / "work";
  // One --write rule covers making, moving, linking, removing, reading and copying; --chdir makes
  // the relative names resolve inside work.
  RunResult writable = runConfined({"--exec", "/usr", "--write", work, "--chdir", work, "--", "/bin/sh", "-c",
                                    "echo x > new && mkdir sub && mv new sub/moved && ln -s moved sub/link && "
                                    "rm sub/link && cat sub/moved && touch made && cp sub/moved copied && ls"});
  EXPECT_EQ(writable.exitCode, 0) << writable.err;
  // cat prints x, then ls the sorted names; new was moved into sub and link removed.
  EXPECT_EQ(writable.out, "x\ncopied\nmade\nsub\n");
  EXPECT_EQ(listDir(dir / "work/sub"), std::vector<std::string>{"moved"});
  EXPECT_EQ(readFile(dir / "work/copied"), "x\n");

  // On a file: it may be rewritten, but nothing may be made beside it.
  const std::string kept = dir / "files/kept.txt";
  RunResult onFile = runConfined({"--exec", "/usr", "--write", kept, "--", "/bin/sh", "-c",
                                  "echo new > " + kept + " && echo x > " + dir / "files/other"});
  // Rewriting the granted file succeeds but making files/other fails, so the && chain ends with
  // sh's status 2.
  EXPECT_EQ(onFile.exitCode, 2);
  EXPECT_NE(onFile.err.find("Permission denied"), std::string::npos) << onFile.err;
  EXPECT_EQ(readFile(kept), "new\n");
  EXPECT_FALSE(pathExists(dir / "files/other"));
}

TEST(Confinement, RuleLimitIsTwoHundredFiftySix) {
  std::vector<std::string> arguments = {"--exec", "/usr"};
  // --exec plus 255 --list rules make 256 in all, which must still launch; RefusedCommandLines
  // refuses 257.
  for (int i = 1; i < 256; ++i) {
    arguments.push_back("--list");
    arguments.push_back("/");
  }
  arguments.insert(arguments.end(), {"--", "/bin/true"});
  RunResult result = runConfined(arguments);
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(Confinement, EnvironmentIsExactlyTheEnvOptions) {
  RunOptions withCallerEnvironment;
  withCallerEnvironment.environment = {"CALLER_SECRET=1"};

  // With no --env options env prints nothing: the caller's environment is dropped.
  RunResult none = runConfined({"--exec", "/usr", "--", "/usr/bin/env"}, withCallerEnvironment);
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "");

  // --env may come before or after other options; values keep command-line order, may hold '=' or
  // be empty, and a repeated name is passed twice, not replaced.
  RunResult some = runConfined(
      {"--env", "B=x=y", "--exec", "/usr", "--env", "A=1", "--env", "EMPTY=", "--env", "A=2", "--", "/usr/bin/env"},
      withCallerEnvironment);
  EXPECT_EQ(some.exitCode, 0) << some.err;
  EXPECT_EQ(some.out, "B=x=y\nA=1\nEMPTY=\nA=2\n");

  std::vector<std::string> arguments = {"--exec", "/usr"};
  std::string expected;
  // 64 variables are accepted; RefusedCommandLines refuses a 65th, V64=x.
  for (int i = 0; i < 64; ++i) {
    arguments.push_back("--env");
    arguments.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
    expected += arguments.back() + "\n";
  }
  arguments.insert(arguments.end(), {"--", "/usr/bin/env"});
  RunResult full = runConfined(arguments);
  EXPECT_EQ(full.exitCode, 0) << full.err;
  EXPECT_EQ(full.out, expected);
}

TEST(Confinement, ArgumentsAfterDoubleDashAreThePrograms) {
  // Everything after the first -- goes to the program, even launcher option names and another --.
  RunResult result = runConfined({"--exec", "/usr", "--", "/bin/echo", "--read", "x", "--", "--proc-self"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "--read x -- --proc-self\n");
}

TEST(Confinement, ProgramsExitStatusPassesThrough) {
  // 125 is also the launcher's own refusal status; a program's 125 must still come through
  // unchanged.
  for (int status : {0, 3, 125, 255}) {
    RunResult result = runConfined({"--exec", "/usr", "--", "/bin/sh", "-c", "exit " + std::to_string(status)});
    EXPECT_EQ(result.exitCode, status) << result.err;
  }
  // The program may signal itself, and its death by signal is what the caller sees.
  RunResult killed = runConfined({"--exec", "/usr", "--", "/bin/sh", "-c", "kill -TERM $$; echo survived"});
  // The death shows in termSignal rather than exitCode, and echo never runs, so stdout stays
  // empty.
  EXPECT_EQ(killed.termSignal, SIGTERM);
  EXPECT_EQ(killed.out, "");

  // A program with threads, children and pipes of its own runs as it would
  // outside.
  RunResult threaded = runConfined({"--exec", "/usr", "--", "/usr/bin/python3", "-c",
                                    "import os, subprocess, sys, threading\n"
                                    "codes = []\n"
                                    "def run(): codes.append(subprocess.run(['/bin/sh', '-c', 'exit 7']).returncode)\n"
                                    "threads = [threading.Thread(target=run) for _ in range(4)]\n"
                                    "for t in threads: t.start()\n"
                                    "for t in threads: t.join()\n"
                                    "r, w = os.pipe()\n"
                                    "os.write(w, b'piped')\n"
                                    "print(codes, os.read(r, 5).decode(), os.isatty(r), os.isatty(1))\n"
                                    "sys.exit(codes[0])\n"});
  EXPECT_EQ(threaded.exitCode, 7) << threaded.err;
  // Expected: the four children's 7s, the five bytes read back from the pipe, and False for both
  // isatty calls since output is captured; the script exits with codes[0], 7.
  EXPECT_EQ(threaded.out, "[7, 7, 7, 7] piped False False\n");
}

// On a terminal, programs ask it for its settings and size.
TEST(Confinement, ProgramsRunOnATerminal) {
  TempDir dir;
  writeFile(dir / "a.txt", "a\n");
  writeFile(dir / "b.txt", "b\n");
  const std::string probe = confineProbePath();
  // The probe's on-terminal mode runs the launcher command after it; ls then prints names in
  // columns, not one per line.
  RunResult listing = runProgram({probe, "on-terminal", programPath("vex-confine"), "--exec", "/usr", "--list",
                                  dir.path(), "--", "/bin/ls", dir.path()});
  EXPECT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_EQ(listing.out, "a.txt  b.txt\n");

  // Python writes back the unchanged terminal settings and reports the size; the test expects 80
  // columns by 24 rows.
  RunResult python = runProgram({probe, "on-terminal", programPath("vex-confine"), "--exec", "/usr", "--",
                                 "/usr/bin/python3", "-c",
                                 "import os, termios\n"
                                 "settings = termios.tcgetattr(0)\n"
                                 "termios.tcsetattr(0, termios.TCSADRAIN, settings)\n"
                                 "print(os.isatty(0), os.isatty(1), tuple(os.get_terminal_size()))\n"});
  EXPECT_EQ(python.exitCode, 0) << python.err;
  EXPECT_EQ(python.out, "True True (80, 24)\n");
}

TEST(Confinement, ChdirAndProcSelf) {
  TempDir dir;
  writeFile(dir / "a.txt", "hello\n");
  // Of two --chdir options the last wins, so cat opens a.txt in dir.
  RunResult relative = runConfined({"--exec", "/usr", "--read", dir.path(), "--chdir", "/", "--chdir", dir.path(),
                                    "--", "/bin/cat", "a.txt"});
  EXPECT_EQ(relative.exitCode, 0) << relative.err;
  EXPECT_EQ(relative.out, "hello\n");

  // The program keeps the launcher's process id, so /proc/self is the granted directory.
  RunResult procSelf = runConfined({"--proc-self", "--exec", "/usr", "--", "/bin/cat", "/proc/self/comm"});
  EXPECT_EQ(procSelf.exitCode, 0) << procSelf.err;
  EXPECT_EQ(procSelf.out, "cat\n");

  // Without --proc-self, /proc/self is as ungranted as any other path.
  RunResult noProcSelf = runConfined({"--exec", "/usr", "--", "/bin/cat", "/proc/self/comm"});
  EXPECT_EQ(noProcSelf.exitCode, 1);
  EXPECT_EQ(noProcSelf.err, permissionDenied("/bin/cat", "/proc/self/comm"));
}

// The rights a ruleset handles follow the kernel's Landlock version; older
// versions are imitated by answering the launcher's version query.
TEST(Confinement, HandledRightsFollowTheLandlockVersion) {
  struct Case {
    std::string abi;  // empty: the running kernel's
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Without REFER handled, no file may move to another directory.
      {"1", "ln=1\ntruncate=0\ntiocgwinsz ENOTTY\n"},
      {"2", "ln=0\ntruncate=0\ntiocgwinsz ENOTTY\n"},
      // "--device" grants no TRUNCATE once it is handled.
      {"3", "ln=0\ntruncate=2\ntiocgwinsz ENOTTY\n"},
      {"4", "ln=0\ntruncate=2\ntiocgwinsz ENOTTY\n"},
      // Nor device ioctls.
      {"5", "ln=0\ntruncate=2\ntiocgwinsz EACCES\n"},
      {"", "ln=0\ntruncate=2\ntiocgwinsz EACCES\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("abi " + c.abi);
    TempDir dir;
    makeDirs(dir / "work/a");
    makeDirs(dir / "work/b");
    makeDirs(dir / "device");
    writeFile(dir / "work/a/f", "f\n");
    writeFile(dir / "device/t", "old\n");
    // The script prints three results: ln=0 when the hard link from work/a to work/b is made and 1
    // when refused; truncate, sh's status for rewriting device/t, 2 when refused; and the probe's
    // window-size ioctl on /dev/null, which is no terminal, so ENOTTY means the ioctl reached the
    // device and EACCES that Landlock stopped it.
    const std::string script = "ln " + dir / "work/a/f" + " " + dir / "work/b/g" + "; echo ln=$?; echo new > " +
                               dir / "device/t" + "; echo truncate=$?; " + confineProbePath() +
                               " tty-size /dev/null";
    std::vector<std::string> argv;
    // An empty abi runs the launcher directly; otherwise the probe's fake-landlock mode wraps the
    // whole launcher command and answers with c.abi.
    if (!c.abi.empty()) argv = {confineProbePath(), "fake-landlock", c.abi};
    // --exec on the probe itself lets the script run its tty-size mode.
    argv.insert(argv.end(), {programPath("vex-confine"), "--exec", "/usr", "--exec", confineProbePath(), "--write",
                             dir / "work", "--device", dir / "device/t", "--device", "/dev/null", "--", "/bin/sh",
                             "-c", script});
    RunResult result = runProgram(argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.expected) << result.err;
  }
}

}  // namespace
}  // namespace vex::testing
