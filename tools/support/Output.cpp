#include "support/Output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tulvex_tools {

namespace {

// The one temporary file of this process that a signal must remove. Written
// only while those signals are blocked, read by the handler.
char gTemporaryPath[PATH_MAX + 32];
volatile sig_atomic_t gHaveTemporary = 0;

int const CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

extern "C" void removeTemporaryAndDie(int sig) {
  if (gHaveTemporary != 0) {
    ::unlink(gTemporaryPath);
    gHaveTemporary = 0;
  }
  // SA_RESETHAND restored the default action; the signal is delivered again
  // once this handler returns, so the process ends as it would have.
  ::raise(sig);
}

sigset_t cleanupSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CleanupSignals) {
    sigaddset(&set, sig);
  }
  return set;
}

void installCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = removeTemporaryAndDie;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : CleanupSignals) {
    struct sigaction old;
    // A signal that was ignored when the tool started stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(sig, &action, nullptr);
  }
}

void forgetTemporary() {
  sigset_t const set = cleanupSignalSet();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &set, &old);
  gHaveTemporary = 0;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::string directoryOf(std::string const& path) {
  std::string::size_type const slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links from `path` to the name that is finally written:
// an existing object or a name not yet taken. Throws WriteError (ELOOP
// after as many links as the system itself follows).
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return path;
    }
    char target[PATH_MAX];
    ssize_t const n = ::readlink(path.c_str(), target, sizeof(target));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(target)) {
      throw WriteError{n < 0 ? errno : ENAMETOOLONG};
    }
    std::string const next(target, static_cast<std::size_t>(n));
    path = next.front() == '/' ? next : directoryOf(path) + "/" + next;
  }
  throw WriteError{ELOOP};
}

int connectSocket(std::string const& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
    int const e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

} // namespace

Output::Output(std::ostream& stream, std::string const& path, char const* tool) {
  if (path.empty()) {
    _stream = &stream;
  } else {
    open(path, tool);
  }
}

void Output::open(std::string const& path, char const* tool) {
  struct stat st;
  bool const exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    throw WriteError{errno};
  }
  if (exists && S_ISDIR(st.st_mode)) {
    throw WriteError{EISDIR};
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // Devices, FIFOs and sockets are written in place: replacing them with
    // a file would destroy them.
    _fd = S_ISSOCK(st.st_mode) ? connectSocket(path)
                               : ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (_fd < 0) {
      throw WriteError{errno};
    }
    return;
  }
  _target = followLinks(path);
  std::string const dir = directoryOf(_target);
  std::string pattern = dir + (dir.back() == '/' ? "." : "/.") + tool + ".XXXXXX";
  if (pattern.size() >= sizeof(gTemporaryPath)) {
    throw WriteError{ENAMETOOLONG};
  }
  // The file is created and recorded for the handler with the signals
  // blocked, so that no signal can fall between the two.
  installCleanup();
  sigset_t const set = cleanupSignalSet();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &set, &old);
  _fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  int const e = errno;
  if (_fd >= 0) {
    std::memcpy(gTemporaryPath, pattern.c_str(), pattern.size() + 1);
    gHaveTemporary = 1;
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (_fd < 0) {
    throw WriteError{e};
  }
  _temporary = pattern;
  // mkstemp creates the file for its owner only: give it the bits of the
  // file it replaces, or those a plain create would give.
  mode_t mode = 0;
  if (exists) {
    // The owner too, where the system lets us (root replacing a user's
    // file); a plain user keeps being the owner of what they write.
    if (::fchown(_fd, st.st_uid, st.st_gid) != 0) {
      errno = 0;
    }
    mode = st.st_mode & 07777;
  } else {
    mode_t const mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(_fd, mode) != 0) {
    int const err = errno;
    abandon();
    throw WriteError{err};
  }
}

Output::~Output() {
  abandon();
}

void Output::abandon() noexcept {
  if (_fd >= 0 && _stream == nullptr) {
    ::close(_fd);
    _fd = -1;
  }
  if (!_temporary.empty()) {
    ::unlink(_temporary.c_str());
    _temporary.clear();
    forgetTemporary();
  }
}

void Output::write(char const* data, std::size_t length) {
  if (_stream != nullptr) {
    errno = 0;
    if (!_stream->write(data, static_cast<std::streamsize>(length))) {
      throw WriteError{errno != 0 ? errno : EIO};
    }
    return;
  }
  if (_fd < 0) {
    throw WriteError{EBADF};
  }
  while (length > 0) {
    ssize_t const n = ::write(_fd, data, length);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw WriteError{errno};
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

void Output::writeAt(uint64_t offset, char const* data, std::size_t length) {
  if (!isNewFile() || _fd < 0) {
    throw WriteError{EBADF};
  }
  while (length > 0) {
    ssize_t const n = ::pwrite(_fd, data, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw WriteError{errno};
    }
    data += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
}

void Output::commit() {
  if (_stream != nullptr) {
    errno = 0;
    if (!_stream->flush()) {
      throw WriteError{errno != 0 ? errno : EIO};
    }
    return;
  }
  if (_temporary.empty()) {
    int const fd = _fd;
    _fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      throw WriteError{errno};
    }
    return;
  }
  // The data must be on disk before the name points at it, or a crash
  // could leave an empty file where the old one was.
  if (::fsync(_fd) != 0) {
    throw WriteError{errno};
  }
  int const fd = _fd;
  _fd = -1;
  if (::close(fd) != 0) {
    throw WriteError{errno};
  }
  if (::rename(_temporary.c_str(), _target.c_str()) != 0) {
    throw WriteError{errno};
  }
  _temporary.clear();
  forgetTemporary();
  // The rename itself lasts once the directory is synced; a directory that
  // cannot be opened or synced does not undo a complete write.
  int const dir = ::open(directoryOf(_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

BufferedSink::BufferedSink(Output& output) : _output(output), _buffer(new char[Capacity]) {}

void BufferedSink::append(char const* text) {
  append(text, std::strlen(text));
}

void BufferedSink::append(char const* data, uint64_t length) {
  if (length <= Capacity - _used) {
    std::memcpy(_buffer.get() + _used, data, static_cast<std::size_t>(length));
    _used += static_cast<std::size_t>(length);
    return;
  }
  flush();
  if (length >= Capacity) {
    _output.write(data, static_cast<std::size_t>(length));
    return;
  }
  std::memcpy(_buffer.get(), data, static_cast<std::size_t>(length));
  _used = static_cast<std::size_t>(length);
}

void BufferedSink::flush() {
  std::size_t const n = _used;
  _used = 0;
  if (n > 0) {
    _output.write(_buffer.get(), n);
  }
}

int writeText(std::ostream& stream, std::string const& text) {
  errno = 0;
  if (!stream.write(text.data(), static_cast<std::streamsize>(text.size())) || !stream.flush()) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

} // namespace tulvex_tools
