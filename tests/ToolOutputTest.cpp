// Where the tools' output goes: standard output that cannot be written,
// -o targets of every kind, signals during a write, and memory while
// writing outputs far larger than the input.

#include "TestUtil.h"
#include "ToolRunner.h"
#include "tulvex/Builder.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

std::vector<std::string> listDir(std::string const& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string const n = e->d_name;
      if (n != "." && n != "..")
        names.push_back(n);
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
      {toolsDir + "/tulvex-dump", {}, bytesOf("02 04 31 32")},
      {toolsDir + "/tulvex-dump", {"--help"}, ""},
  };
  for (auto const& c : cases) {
    for (std::string const target : {"/dev/full", "closed"}) {
      SCOPED_TRACE(c.tool + " " + (c.args.empty() ? "" : c.args[0]) + " > " + target);
      auto const r = runTool(c.tool, c.args, c.input, "", "", target);
      EXPECT_EQ(1, r.status);
      std::string const reason =
          target == "closed" ? "Bad file descriptor" : "No space left on device";
      EXPECT_EQ("Cannot write to standard output: " + reason + "\n", r.err);
    }
  }
}

// Reads everything written into a FIFO or a listening socket, on a thread.
class Reader {
public:
  explicit Reader(int fd, bool accept)
      : _thread([this, fd, accept] {
          int const from = accept ? ::accept(fd, nullptr, nullptr) : fd;
          char buffer[4096];
          for (ssize_t n; (n = ::read(from, buffer, sizeof(buffer))) > 0;) {
            _bytes.append(buffer, static_cast<std::size_t>(n));
          }
          if (accept)
            ::close(from);
        }) {}

  std::string finish() {
    _thread.join();
    return _bytes;
  }

private:
  std::string _bytes;
  std::thread _thread;
};

// -o on every kind of target: files are replaced whole, keeping their mode;
// links are followed; devices, FIFOs and sockets are written in place.
TEST(ToolOutputTest, OutputFileOfEveryKind) {
  TempDir dir;
  std::string const d = dir.path();
  std::string const json = "[1,2,3]";
  std::string const value = bytesOf("02 05 31 32 33");
  auto run = [&](std::string const& tool, std::string const& target) {
    return tool == fromJsonTool ? runTool(tool, {"-o", target}, json)
                                : runTool(tool, {"-o", target}, value);
  };
  for (std::string const& tool : {fromJsonTool, toJsonTool}) {
    SCOPED_TRACE(tool);
    std::string const expected = tool == fromJsonTool ? value : "[1,2,3]\n";
    ASSERT_EQ(0, std::system(("rm -rf '" + d + "'/* '" + d + "'/.t*").c_str()));

    // A new name gets the mode a plain create gives.
    auto r = run(tool, d + "/new");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, readFile(d + "/new"));

    // An existing file keeps its permission bits.
    dir.write("private", "old");
    ASSERT_EQ(0, ::chmod((d + "/private").c_str(), 0600));
    bool const root = ::geteuid() == 0; // only root can give a file away
    if (root) {
      ASSERT_EQ(0, ::chown((d + "/private").c_str(), 4321, 4321));
    }
    EXPECT_EQ(0, run(tool, d + "/private").status);
    EXPECT_EQ(expected, readFile(d + "/private"));
    struct stat st;
    ASSERT_EQ(0, ::stat((d + "/private").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    if (root) {
      EXPECT_EQ(4321u, st.st_uid);
    }

    // A link stays a link; its target (existing or not) is written.
    dir.write("target", "old");
    ASSERT_EQ(0, ::symlink("target", (d + "/link").c_str()));
    ASSERT_EQ(0, ::symlink("later", (d + "/dangling").c_str()));
    EXPECT_EQ(0, run(tool, d + "/link").status);
    EXPECT_EQ(0, run(tool, d + "/dangling").status);
    ASSERT_EQ(0, ::lstat((d + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(expected, readFile(d + "/target"));
    EXPECT_EQ(expected, readFile(d + "/later"));

    // Devices are written in place and stay devices.
    EXPECT_EQ(0, run(tool, "/dev/null").status);
    ASSERT_EQ(0, ::stat("/dev/null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    auto full = run(tool, "/dev/full");
    EXPECT_EQ(1, full.status);
    EXPECT_EQ("Cannot write outfile '/dev/full': No space left on device\n", full.err);

    // A FIFO and a socket get the bytes as they are written.
    ASSERT_EQ(0, ::mkfifo((d + "/fifo").c_str(), 0600));
    {
      std::thread opener;
      int fifo = -1;
      opener = std::thread([&] { fifo = ::open((d + "/fifo").c_str(), O_RDONLY); });
      auto fr = std::async(std::launch::async, [&] { return run(tool, d + "/fifo"); });
      opener.join();
      Reader reader(fifo, false);
      EXPECT_EQ(0, fr.get().status);
      EXPECT_EQ(expected, reader.finish());
      ::close(fifo);
    }
    {
      int const server = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::string const path = d + "/socket";
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
      ASSERT_EQ(0, ::listen(server, 1));
      Reader reader(server, true);
      EXPECT_EQ(0, run(tool, path).status);
      EXPECT_EQ(expected, reader.finish());
      ::close(server);
    }

    // Targets that cannot be written: the reason, and nothing left behind.
    auto inDir = run(tool, d);
    EXPECT_EQ(1, inDir.status);
    EXPECT_EQ("Cannot write outfile '" + d + "': Is a directory\n", inDir.err);
    auto missing = run(tool, d + "/no/such");
    EXPECT_EQ("Cannot write outfile '" + d + "/no/such': No such file or directory\n", missing.err);
    EXPECT_EQ((std::vector<std::string>{"dangling", "fifo", "later", "link", "new", "private",
                                        "socket", "target"}),
              listDir(d));
  }
}

// 9,990 nested arrays around 10,000 small integers: about 60 KB whose
// indented JSON is about 400 MB.
std::string deepValue() {
  brenmoor::tulvex::Builder b;
  for (int i = 0; i < 9990; ++i) {
    b.openArray();
  }
  for (int i = 0; i < 10000; ++i) {
    b.add(i % 10);
  }
  for (int i = 0; i < 9990; ++i) {
    b.close();
  }
  return b.toByteString();
}

// Starts `tool` with `args`, standard input from `input` and standard output
// to /dev/null; returns its process id.
pid_t start(std::string const& tool, std::vector<std::string> args, std::string const& input) {
  pid_t const pid = ::fork();
  if (pid == 0) {
    int const in = ::open(input.c_str(), O_RDONLY);
    int const out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0)
      _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Writing far more than it read, the converter holds only its input and a
// buffer, and a signal in the middle of writing removes its temporary file.
TEST(ToolOutputTest, LargeOutputIsStreamed) {
  TempDir dir;
  std::string const value = deepValue();
  std::string const input = dir.write("deep.tlv", value);

  int status = 0;
  pid_t const pid = start(toJsonTool, {"--indent", input}, "/dev/null");
  rusage usage{};
  ASSERT_EQ(pid, ::wait4(pid, &status, 0, &usage));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  long limitKiB = static_cast<long>(value.size() / 1024) + 16 * 1024;
#ifdef TULVEX_SANITIZED
  // The sanitizers' own memory is not the tool's: it is what a run on the
  // smallest input takes.
  TempDir other;
  std::string const tiny = other.write("null.tlv", bytesOf("18"));
  pid_t const small = start(toJsonTool, {tiny}, "/dev/null");
  rusage base{};
  ASSERT_EQ(small, ::wait4(small, &status, 0, &base));
  limitKiB += base.ru_maxrss;
#endif
  EXPECT_LE(usage.ru_maxrss, limitKiB) << "peak KiB";

  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    std::string const out = dir.write("out.json", "old");
    pid_t const p = start(toJsonTool, {"--indent", "-o", out, input}, "/dev/null");
    // Wait until the temporary file is there, then interrupt the write.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      for (auto const& name : listDir(dir.path())) {
        seen = seen || name.rfind(".tulvex-to-json.", 0) == 0;
      }
      if (!seen)
        ::usleep(100);
    }
    ASSERT_TRUE(seen);
    ::kill(p, sig);
    ASSERT_EQ(p, ::waitpid(p, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ((std::vector<std::string>{"deep.tlv", "out.json"}), listDir(dir.path()));
    EXPECT_EQ("old", readFile(out));
  }
}

} // namespace
