#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace tulvex_tools {

/// Runs work(0) .. work(parts - 1), part 0 on the calling thread and the
/// others on threads of their own; when a thread cannot be started its part
/// runs on the calling thread afterwards. `work` must not throw.
template <typename Work> void runParts(std::size_t parts, Work const& work) {
  std::vector<std::thread> helpers;
  std::size_t started = 1;
  try {
    helpers.reserve(parts > 0 ? parts - 1 : 0);
    for (; started < parts; ++started) {
      helpers.emplace_back([&work, started] { work(started); });
    }
  } catch (...) {
    // Fewer threads than asked for: the rest runs below.
  }
  if (parts > 0) {
    work(0);
  }
  for (std::size_t c = started; c < parts; ++c) {
    work(c);
  }
  for (std::thread& h : helpers) {
    h.join();
  }
}

} // namespace tulvex_tools
