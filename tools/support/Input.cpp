#include "support/Input.h"

#include "support/Hex.h"
#include "support/Parallel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tulvex_tools {

namespace {

constexpr std::size_t HugePageSize = std::size_t{2} << 20;
constexpr std::size_t ChunkSize = 32768;
constexpr unsigned MaxThreads = 8;

} // namespace

InputBuffer::InputBuffer(InputBuffer&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)),
      _capacity(std::exchange(other._capacity, 0)), _mapped(std::exchange(other._mapped, false)) {}

InputBuffer& InputBuffer::operator=(InputBuffer&& other) noexcept {
  if (this != &other) {
    release();
    _data = std::exchange(other._data, nullptr);
    _size = std::exchange(other._size, 0);
    _capacity = std::exchange(other._capacity, 0);
    _mapped = std::exchange(other._mapped, false);
  }
  return *this;
}

void InputBuffer::reserve(std::size_t n) {
  if (_mapped) {
    // Growing a file mapping would map bytes past the file's end.
    InputBuffer copy;
    copy.reserve(std::max(n, _size));
    std::memcpy(copy._data, _data, _size);
    copy._size = _size;
    *this = std::move(copy);
  }
  if (n <= _capacity) {
    return;
  }
  // Growing inputs (pipes) double the capacity, so remapping stays rare.
  std::size_t const want = _data == nullptr ? n : std::max(n, 2 * _capacity);
  if (want > ~std::size_t{0} - HugePageSize) {
    throw std::bad_alloc();
  }
  std::size_t const cap = (want + HugePageSize - 1) / HugePageSize * HugePageSize;
  void* p = _data == nullptr
                ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(_data, _capacity, cap, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    throw std::bad_alloc();
  }
  // Only a hint: without huge pages the buffer works the same, only slower.
  ::madvise(p, cap, MADV_HUGEPAGE);
  _data = static_cast<char*>(p);
  _capacity = cap;
}

void InputBuffer::release() noexcept {
  if (_data != nullptr) {
    ::munmap(_data, _capacity);
  }
  _data = nullptr;
  _size = 0;
  _capacity = 0;
  _mapped = false;
}

bool InputBuffer::mapFile(int fd, std::size_t size) {
  release();
  if (size == 0) {
    return false;
  }
  // Not populated here: the pages fault in where they are first read, on
  // the threads that validate, which on a loaded machine took less time
  // than populating on this thread first. Read only, so that no page is
  // ever copied.
  void* const p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != size) {
    ::munmap(p, size); // changed meanwhile: read it instead
    return false;
  }
  _data = static_cast<char*>(p);
  _size = size;
  _capacity = size;
  _mapped = true;
  return true;
}

unsigned usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int const n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1U;
  }
  return 1;
}

ReadSettings defaultReadSettings() {
  ReadSettings s;
  s.threads = std::min(usableProcessors(), MaxThreads);
  return s;
}

bool readRangesConcurrently(int fd, char* out, std::size_t size, std::size_t parts,
                            std::size_t step) {
  step = std::max<std::size_t>(step, 1);
  std::vector<char> complete(parts, 0);
  runParts(parts, [&](std::size_t c) noexcept {
    std::size_t pos = size / parts * c;
    std::size_t const end = c + 1 == parts ? size : size / parts * (c + 1);
    while (pos < end) {
      ssize_t const n = ::pread(fd, out + pos, std::min(step, end - pos), static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      pos += static_cast<std::size_t>(n);
    }
    complete[c] = 1;
  });
  return std::all_of(complete.begin(), complete.end(), [](char ok) { return ok != 0; });
}

InputResult readInput(char const* path, bool hex, ReadSettings const& settings) {
  InputResult result;
  InputBuffer& s = result.bytes;
  int const fd = path == nullptr ? 0 : ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.openError = errno;
    return result;
  }

  struct Closer {
    int fd;

    ~Closer() {
      if (fd > 0)
        ::close(fd);
    }
  } const closer{path == nullptr ? -1 : fd};

  bool decoded = false;
  std::size_t const threads = std::max(settings.threads, 1U);
  // For a regular file reserve its whole size (and one more read) at once;
  // other inputs grow as needed.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto const size = static_cast<std::size_t>(st.st_size);
    // A mapping holds the file from its start and as it was when mapped; a
    // file that has grown since is read instead.
    if (settings.mapFiles && !hex && ::lseek(fd, 0, SEEK_CUR) == 0 && s.mapFile(fd, size)) {
      char probe;
      ssize_t n;
      do {
        n = ::pread(fd, &probe, 1, static_cast<off_t>(size));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        return result;
      }
      s.release(); // grew meanwhile, or cannot be read past the mapping
    }
    s.reserve(size + ChunkSize);
    // A large file is read in ranges side by side; the loop below then only
    // finds the end (or what was appended since). Large hex text is decoded
    // while it is read, without holding it. When the file changed under the
    // ranges, it is read again from the start.
    off_t const start = ::lseek(fd, 0, SEEK_CUR);
    if (threads > 1 && size >= settings.concurrentBytes && start == 0) {
      std::size_t decodedLength = 0;
      if (hex && decodeHexFileConcurrently(fd, size, threads, s.data(), decodedLength,
                                           settings.readStep, settings.mapFiles)) {
        s.setSize(decodedLength);
        decoded = true;
      } else if (!hex && readRangesConcurrently(fd, s.data(), size, threads, settings.readStep) &&
                 ::lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size)) {
        s.setSize(size);
      }
    }
  } else {
    s.reserve(ChunkSize);
  }
  // Each read asks for ChunkSize bytes and lands straight at the end of the
  // bytes held; exactly the bytes it delivered are kept.
  while (!decoded) {
    if (s.size() + ChunkSize < s.size()) {
      throw std::bad_alloc();
    }
    s.reserve(s.size() + ChunkSize);
    ssize_t const n = ::read(fd, s.data() + s.size(), ChunkSize);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result.readError = errno;
      break;
    }
    s.setSize(s.size() + static_cast<std::size_t>(n));
  }
  if (hex && !decoded) {
    s.setSize(decodeHexInPlace(s.data(), s.size(), threads, settings.concurrentHexBytes));
  }
  return result;
}

} // namespace tulvex_tools
