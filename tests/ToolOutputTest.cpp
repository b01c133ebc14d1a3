// Where the tools' output goes: standard output that cannot be written,
// -o targets of every kind, signals during a write, and memory while
// writing outputs far larger than the input.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "ToolRunner.h"

using tulvex_test::readFile;
using tulvex_test::runTool;
using tulvex_test::TempDir;

namespace {

std::string const toolsDir = TULVEX_TOOLS_DIR;
std::string const validateTool = toolsDir + "/tulvex-validate";
std::string const fromJsonTool = toolsDir + "/tulvex-from-json";
std::string const toJsonTool = toolsDir + "/tulvex-to-json";

std::string bytesOf(std::string const& hex) {
  auto const b = tulvex_test::fromHex(hex);
  return std::string(b.begin(), b.end());
}

[[maybe_unused]] std::vector<std::string> listDir(std::string const& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string const n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Output that cannot be written is a failure with one line, never success.
TEST(ToolOutputTest, UnwritableStandardOutputFails) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string input;
  };
  std::vector<Case> const cases = {
      {validateTool, {}, bytesOf("18")},
      {validateTool, {"--help"}, ""},
      {fromJsonTool, {}, "[1,2]"},
      {fromJsonTool, {"--hex"}, "[1,2]"},
      {fromJsonTool, {"--help"}, ""},
      {fromJsonTool, {"--version"}, ""},
      {toJsonTool, {}, bytesOf("02 04 31 32")},
      {toJsonTool, {"--help"}, ""},
  };
  for (auto const& c : cases) {
    for (std::string const target : {"/dev/full", "closed"}) {
      SCOPED_TRACE(c.tool + " " + (c.args.empty() ? "" : c.args[0]) + " > " + target);
      auto const r = runTool(c.tool, c.args, c.input, "", "", target);
      EXPECT_EQ(1, r.status);
      std::string const reason = target == "closed" ? "Bad file descriptor" : "No space left on device";
      EXPECT_EQ("Cannot write to standard output: " + reason + "\n", r.err);
    }
  }
}

}  // namespace
