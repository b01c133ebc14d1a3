#include "support/ConcurrentValidation.h"

#include "support/Parallel.h"
#include "tulvex/Exception.h"
#include "tulvex/Slice.h"

#include <algorithm>
#include <pthread.h>
#include <vector>

namespace tulvex_tools {

using brenmoor::tulvex::Validator;

namespace {

// Pieces of a compact value that one thread hops in turns.
constexpr std::size_t PiecesPerThread = 8;

struct alignas(64) Share {
  Validator const* validator;
  uint8_t const* ptr;
  std::size_t length;
  Validator::MemberRun run;
  bool passed = false;
  bool started = false;
  pthread_t thread{};
};

void check(Share& s) noexcept {
  try {
    s.passed = s.validator->checkMemberRun(s.ptr, s.length, s.run) == s.run.end;
  } catch (...) {
    s.passed = false; // validate reports it
  }
}

} // namespace

bool validateConcurrently(Validator const& validator, uint8_t const* ptr, std::size_t length,
                          bool isSubPart, unsigned threads, std::size_t minBytes) {
  Validator single = validator; // validate is not const; a copy is two words
  if (threads < 2 || length < minBytes) {
    return single.validate(ptr, length, isSubPart);
  }
  // A compact value is hopped in pieces side by side first, several in
  // turns on each thread (a hop waits for memory at every value; in turns
  // those waits overlap). The runs of the pieces of one thread, which meet
  // end to end, make up that thread's run. Pieces smaller than the members
  // may not join: then one piece a thread is tried, and where those do not
  // join either, or for the other layouts, the plan is made on this thread.
  auto const hopInPieces = [&](std::size_t perThread) {
    std::vector<Validator::MemberHops> hops(std::size_t{threads} * perThread);
    runParts(threads, [&](std::size_t c) noexcept {
      try {
        std::vector<Validator::MemberHops> mine = validator.hopMemberPieces(
            ptr, length, isSubPart, c * perThread, perThread, hops.size());
        std::move(mine.begin(), mine.end(), hops.begin() + c * perThread);
      } catch (...) {
        hops[c * perThread].usable = false; // out of memory: plan on one thread
      }
    });
    std::vector<Validator::MemberRun> const pieces =
        validator.joinMemberHops(ptr, length, isSubPart, hops);
    std::vector<Validator::MemberRun> runs;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k % perThread == 0) {
        runs.push_back(pieces[k]);
      } else {
        runs.back().end = pieces[k].end;
        runs.back().count += pieces[k].count;
      }
    }
    return runs;
  };
  std::vector<Validator::MemberRun> runs;
  if (length > 0 && brenmoor::tulvex::Slice(ptr).isCompact()) {
    runs = hopInPieces(PiecesPerThread);
    if (runs.empty()) {
      runs = hopInPieces(1);
    }
  }
  if (runs.empty()) {
    runs = validator.planMemberRuns(ptr, length, isSubPart, threads);
  }
  if (runs.size() < 2) {
    return single.validate(ptr, length, isSubPart);
  }
  std::vector<Share> shares;
  shares.reserve(runs.size());
  for (Validator::MemberRun const& run : runs) {
    shares.push_back(Share{&validator, ptr, length, run});
  }
  // Each helper gets a stack of at least 8 MiB: the default for new threads
  // may be smaller (2 MiB when the stack limit is unlimited), and the
  // members' own checks need a few frames.
  pthread_attr_t attr;
  bool const haveAttr = pthread_attr_init(&attr) == 0;
  std::size_t stack = 0;
  if (haveAttr && pthread_attr_getstacksize(&attr, &stack) == 0 && stack < (std::size_t{8} << 20)) {
    pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  }
  bool allStarted = haveAttr;
  for (std::size_t c = 1; c < shares.size() && allStarted; ++c) {
    auto const body = +[](void* arg) -> void* {
      check(*static_cast<Share*>(arg));
      return nullptr;
    };
    shares[c].started = pthread_create(&shares[c].thread, &attr, body, &shares[c]) == 0;
    allStarted = shares[c].started;
  }
  if (haveAttr) {
    pthread_attr_destroy(&attr);
  }
  // Without every thread not all runs are checked: validate decides.
  if (allStarted) {
    check(shares[0]);
  }
  bool all = allStarted && shares[0].passed;
  for (std::size_t c = 1; c < shares.size(); ++c) {
    if (shares[c].started) {
      pthread_join(shares[c].thread, nullptr);
      all = all && shares[c].passed;
    }
  }
  // The plan promises that runs meeting end to end cover every member.
  for (std::size_t c = 0; all && c + 1 < runs.size(); ++c) {
    all = runs[c].end == runs[c + 1].begin && runs[c].first + runs[c].count == runs[c + 1].first;
  }
  return all || single.validate(ptr, length, isSubPart);
}

} // namespace tulvex_tools
