// scripts/exclude-refused against the built `vex pack`: a tree holding one of
// every entry pack refuses packs in one run with the options the script
// prints, and everything else comes back or is named; the metadata pack
// would drop is allowed by exactly its categories.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::runProgram;
using testing::runVex;
using testing::TempDir;
using testing::writeFile;

const std::string kScript = std::string(VEX_TEST_SOURCE_DIR) + "/../scripts/exclude-refused";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// The NUL-terminated records of the script's output.
std::vector<std::string> records(const std::string& out) {
  std::vector<std::string> items;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    items.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// The patterns of the "--exclude" options among `options`.
std::set<std::string> excluded(const std::vector<std::string>& options) {
  std::set<std::string> patterns;
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == "--exclude") patterns.insert(options[++i]);
  }
  return patterns;
}

bool hasLine(const std::string& text, const std::string& line) {
  std::vector<std::string> lines = testing::splitLines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// `vex pack` of `root` with `options` before it, into `archive`.
testing::RunResult packWith(const std::vector<std::string>& options, const std::string& root,
                            const std::string& archive) {
  std::vector<std::string> pack = {"pack"};
  pack.insert(pack.end(), options.begin(), options.end());
  pack.insert(pack.end(), {root, archive});
  return runVex(pack);
}

void setOldTime(const std::string& path) {
  timespec before1970[2] = {{-1, 0}, {-1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), before1970, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ExcludeRefusedScript, OneRunPacksEverythingPackWouldNotRefuse) {
  TempDir dir;
  const std::string root = dir / "t";
  auto at = [&](const std::string& name) { return root + "/" + name; };
  testing::makeDirs(at("sub"));
  testing::makeDirs(at("dir\xfe"));

  const std::vector<std::string> refused = {
      "fifo", "sock", "null", "bad\xff", "dir\xfe", "abs", "escape", "old", "through", "badtarget", "sub/we*rd\n?", "L"};
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  makeSocket(at("sock"));
  ASSERT_EQ(::mknod(at("null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  writeFile(at("bad\xff"), "not UTF-8");
  writeFile(at("dir\xfe/inner"), "below a name that is not UTF-8");
  ASSERT_EQ(::symlink("/etc", at("abs").c_str()), 0);
  ASSERT_EQ(::symlink("../../out", at("escape").c_str()), 0);
  writeFile(at("old"), "1969");
  setOldTime(at("old"));
  // Leads above the root only through the kept link "up".
  ASSERT_EQ(::symlink("up/..", at("through").c_str()), 0);
  ASSERT_EQ(::symlink("x\xff", at("badtarget").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("sub/we*rd\n?").c_str(), 0644), 0);

  std::vector<std::string> kept = {"up", "beside", "loop1", "loop2", "keep*me", "nl\nname", "sub/file"};
  ASSERT_EQ(::symlink("..", at("up").c_str()), 0);
  // Lead above the root only through "L", which is left out: several, so
  // that some come before it in whatever order the script checks links.
  ASSERT_EQ(::symlink("../..", at("L").c_str()), 0);
  for (char c = 'a'; c <= 'h'; ++c) {
    kept.push_back(std::string(1, c));
    ASSERT_EQ(::symlink("L/x", at(kept.back()).c_str()), 0);
  }
  ASSERT_EQ(::symlink("../t2/x", at("beside").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", at("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", at("loop2").c_str()), 0);
  writeFile(at("keep*me"), "a pattern character in a kept name");
  writeFile(at("nl\nname"), "a line feed in a kept name");
  writeFile(at("sub/file"), "beside a refused entry");

  testing::RunResult found = runProgram({kScript, root});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  std::vector<std::string> options = records(found.out);
  ASSERT_EQ(options.size(), 2 * refused.size()) << found.err;
  for (size_t i = 0; i < options.size(); i += 2) EXPECT_EQ(options[i], "--exclude");
  EXPECT_TRUE(hasLine(found.err, std::to_string(refused.size()) + " entries refused")) << found.err;

  testing::RunResult packed = packWith(options, root, dir / "t.vex");
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  testing::RunResult unpacked = runVex({"unpack", dir / "t.vex", dir / "out"});
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;

  for (const std::string& name : kept) EXPECT_TRUE(exists(dir / "out/t/" + name)) << name;
  for (const std::string& name : refused) EXPECT_FALSE(exists(dir / "out/t/" + name)) << name;
}

// Patterns have no escape, so the "?" written for a byte that is not UTF-8
// catches other names too; every entry left out that pack would keep is
// named with its pattern and counted apart, and the status says so.
TEST(ExcludeRefusedScript, NamesWhatItsPatternsLeaveOutBeyondTheRefused) {
  TempDir dir;
  const std::string root = dir / "t";
  auto at = [&](const std::string& name) { return root + "/" + name; };
  // Refused: a directory named in Latin-1 (what is in it fails on its own),
  // a name whose first byte announces three bytes, so that its pattern "t/?"
  // is one character, and a directory of 1969.
  testing::makeDirs(at("Fotos-M\xfcnchen"));
  writeFile(at("Fotos-M\xfcnchen/p1.jpg"), "refused with its directory");
  writeFile(at("\xe9xy"), "three bytes, one character to the matcher");
  testing::makeDirs(at("old"));
  writeFile(at("old/inner"), "a file pack would keep");
  setOldTime(at("old"));

  // Left out by those patterns, though pack would keep them.
  testing::makeDirs(at("Fotos-Munchen"));
  writeFile(at("Fotos-Munchen/photo.jpg"), "innocent");
  writeFile(at("Fotos-M\xc3\xbcnchen"), "the UTF-8 name of the same place");
  testing::makeDirs(at("\xc3\xa9"));
  writeFile(at("\xc3\xa9/x"), "below a one-character name");
  const std::vector<std::pair<std::string, std::string>> leftOut = {
      {"t/Fotos-Munchen", "'t/Fotos-M?nchen'"},
      {"t/Fotos-Munchen/photo.jpg", "'t/Fotos-M?nchen'"},
      {"'t/Fotos-M\xc3\xbcnchen'", "'t/Fotos-M?nchen'"},  // "?" takes both bytes of the u-umlaut
      {"'t/\xc3\xa9'", "'t/?'"},
      {"'t/\xc3\xa9/x'", "'t/?'"},
      {"t/old/inner", "t/old"},
  };
  // Kept: "?" takes at least one byte, and one character only.
  const std::vector<std::string> kept = {"Fotos-Mnchen", "ab"};
  for (const std::string& name : kept) writeFile(at(name), "kept");

  testing::RunResult found = runProgram({kScript, root});
  EXPECT_EQ(found.exitCode, 3) << found.err;
  std::vector<std::string> options = records(found.out);
  EXPECT_EQ(options.size(), 6u) << found.err;
  EXPECT_EQ(excluded(options), (std::set<std::string>{"t/Fotos-M?nchen", "t/?", "t/old"}));
  for (const auto& [path, pattern] : leftOut) {
    EXPECT_TRUE(hasLine(found.err, "left out too (by " + pattern + "): " + path)) << path << "\n" << found.err;
  }
  EXPECT_TRUE(hasLine(found.err, "3 entries refused")) << found.err;
  EXPECT_TRUE(hasLine(found.err, "6 other entries left out by their patterns")) << found.err;

  // Pack leaves out exactly what was named.
  testing::RunResult packed = packWith(options, root, dir / "t.vex");
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  testing::RunResult unpacked = runVex({"unpack", dir / "t.vex", dir / "out"});
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
  EXPECT_EQ(testing::listDir(dir / "out/t"), kept);
}

// Special mode bits and extended attributes of the entries pack keeps, the
// root among them, are named and allowed by exactly their categories; a
// refused entry's are not.
TEST(ExcludeRefusedScript, AllowsExactlyTheMetadataPackWouldDrop) {
  TempDir dir;
  const std::string root = dir / "t";
  auto at = [&](const std::string& name) { return root + "/" + name; };
  testing::makeDirs(at("shared"));
  writeFile(at("suid"), "set-user-id", 0755);
  writeFile(at("noted"), "with a user attribute");
  writeFile(at("bad\xff"), "refused, set-user-id too", 0755);
  ASSERT_EQ(::chmod(root.c_str(), 02755), 0);
  ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(at("suid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(at("bad\xff").c_str(), 04755), 0);
  if (::setxattr(at("noted").c_str(), "user.note", "x", 1, 0) != 0) {
    ASSERT_EQ(errno, ENOTSUP);
    GTEST_SKIP() << "no user attributes on this file system";
  }

  testing::RunResult found = runProgram({kScript, root});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  std::vector<std::string> options = records(found.out);
  ASSERT_EQ(options, (std::vector<std::string>{"--exclude", "t/bad?", "--allow-metadata-loss",
                                               "xattr,special-mode-bits"}))
      << found.err;
  for (const char* line :
       {"loses metadata (special-mode-bits): t", "loses metadata (special-mode-bits): t/shared",
        "loses metadata (special-mode-bits): t/suid", "loses metadata (xattr): t/noted",
        "metadata lost: acl 0, xattr 1, capability 0, special-mode-bits 3"}) {
    EXPECT_TRUE(hasLine(found.err, line)) << line << "\n" << found.err;
  }

  std::vector<std::string> excludesOnly(options.begin(), options.begin() + 2);
  testing::RunResult refused = packWith(excludesOnly, root, dir / "refused.vex");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("MetadataLossRejected"), std::string::npos) << refused.err;
  testing::RunResult packed = packWith(options, root, dir / "t.vex");
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
}

std::string littleEndian(uint32_t value, size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// A POSIX ACL attribute that grants one more user, so the kernel keeps it.
std::string extendedAcl() {
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  const uint32_t entries[][3] = {{0x01, 7, kNoId}, {0x02, 5, 1234}, {0x04, 5, kNoId}, {0x10, 5, kNoId}, {0x20, 5, kNoId}};
  std::string acl = littleEndian(2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    acl += littleEndian(tag, 2) + littleEndian(permissions, 2) + littleEndian(id, 4);
  }
  return acl;
}

// One entry with one kind of metadata: the script allows that category
// alone, and pack takes the tree with it.
TEST(ExcludeRefusedScript, AllowsEachCategoryAsPackClassifiesIt) {
  auto attribute = [](const char* name, std::string value) {
    return [name, value](const std::string& entry) {
      ASSERT_EQ(::lsetxattr(entry.c_str(), name, value.data(), value.size(), 0), 0) << std::strerror(errno);
    };
  };
  auto setAcl = attribute("system.posix_acl_default", extendedAcl());
  // Capabilities in their version 2 form: permitted CAP_NET_BIND_SERVICE.
  auto setCapability =
      attribute("security.capability", littleEndian(0x02000000, 4) + littleEndian(1u << 10, 4) + std::string(12, '\0'));
  auto setNote = attribute("trusted.note", "on a link itself");
  struct Case {
    std::string category;
    std::function<void(const std::string& entry)> make;  // "t/e"
  };
  const std::vector<Case> cases = {
      {"acl",
       [&](const std::string& e) {
         testing::makeDirs(e);
         setAcl(e);
       }},
      {"capability",
       [&](const std::string& e) {
         writeFile(e, "a program");
         setCapability(e);
       }},
      {"xattr",
       [&](const std::string& e) {
         writeFile(e + "-target", "no attributes");
         ASSERT_EQ(::symlink("e-target", e.c_str()), 0);
         setNote(e);
       }},
      {"special-mode-bits",
       [](const std::string& e) {
         testing::makeDirs(e);
         ASSERT_EQ(::chmod(e.c_str(), 02755), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    TempDir dir;
    const std::string root = dir / "t";
    testing::makeDirs(root);
    c.make(root + "/e");
    if (::testing::Test::HasFatalFailure()) return;

    testing::RunResult found = runProgram({kScript, root});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    std::vector<std::string> options = records(found.out);
    EXPECT_EQ(options, (std::vector<std::string>{"--allow-metadata-loss", c.category})) << found.err;
    EXPECT_TRUE(hasLine(found.err, "loses metadata (" + c.category + "): t/e")) << found.err;
    testing::RunResult packed = packWith(options, root, dir / "t.vex");
    EXPECT_EQ(packed.exitCode, 0) << packed.err;
  }
}

}  // namespace
}  // namespace vex
