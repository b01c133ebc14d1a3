#include "tulvex/tulvex-common.h"

#include <atomic>
#include <chrono>

namespace brenmoor::tulvex {

namespace {
// Read by the first-use selectors of the string routines, possibly from
// several threads at once.
std::atomic<bool> AssemblerFunctionsDisabled{false};
} // namespace

void disableAssemblerFunctions() noexcept {
  AssemblerFunctionsDisabled.store(true, std::memory_order_relaxed);
}

bool assemblerFunctionsEnabled() noexcept {
  return !AssemblerFunctionsDisabled.load(std::memory_order_relaxed);
}

bool assemblerFunctionsDisabled() noexcept {
  return AssemblerFunctionsDisabled.load(std::memory_order_relaxed);
}

int64_t currentUTCDateValue() {
  auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<int64_t>(ns.count() / 1000000); // truncates toward zero
}

} // namespace brenmoor::tulvex
