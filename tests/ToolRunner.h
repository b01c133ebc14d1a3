#pragma once

// Runs a built tool as a subprocess with given arguments, standard input and
// working directory, and captures standard output, standard error and status.

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tulvex_test {

struct ToolResult {
  std::string out;
  std::string err;
  int status = -1;
};

/// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
public:
  TempDir() {
    std::string pattern = "/tmp/tulvex-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    _path = pattern;
  }

  ~TempDir() {
    std::string cmd = "rm -rf '" + _path + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }

  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::string const& path() const { return _path; }

  /// Writes `bytes` to a file in the directory and returns its path.
  std::string write(std::string const& name, std::string const& bytes) const {
    std::string p = _path + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

private:
  std::string _path;
};

inline std::string readFile(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// Runs `tool` with `args` (argv[0] is `argv0`, or `tool` when empty), feeding
/// `input` on standard input, in working directory `cwd` (unchanged when empty).
/// With `stdoutPath` set, standard output goes there ("closed": no standard
/// output at all) and `out` stays empty.
inline ToolResult runTool(std::string const& tool, std::vector<std::string> const& args,
                          std::string const& input = "", std::string const& cwd = "",
                          std::string const& argv0 = "", std::string const& stdoutPath = "") {
  TempDir io;
  std::string const inPath = io.write("stdin", input);
  std::string const outPath = io.path() + "/stdout";
  std::string const errPath = io.path() + "/stderr";
  pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    int in = ::open(inPath.c_str(), O_RDONLY);
    std::string const target = stdoutPath.empty() ? outPath : stdoutPath;
    int out = stdoutPath == "closed" ? ::open("/dev/null", O_WRONLY)
                                     : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0)
      _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (stdoutPath == "closed")
      ::close(1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
      _exit(126);
    std::vector<char*> argv;
    std::string a0 = argv0.empty() ? tool : argv0;
    argv.push_back(a0.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ToolResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

} // namespace tulvex_test
