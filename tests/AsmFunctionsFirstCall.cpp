// First calls through every routine pointer from several threads at once, in
// a process of its own so that the calls really are the first. Run it under
// the thread sanitizer to see that selecting and storing is free of races.

#include "tulvex/Utf8Helper.h"
#include "tulvex/asm-functions.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace brenmoor::tulvex;

namespace {

TEST(AsmFunctionsFirstCall, EightThreadsSelectAtOnce) {
  ASSERT_EQ(validateUtf8StringForm(), RoutineForm::Unselected);
  ASSERT_EQ(jsonStringCopyForm(), RoutineForm::Unselected);
  ASSERT_EQ(jsonStringCopyCheckUtf8Form(), RoutineForm::Unselected);
  ASSERT_EQ(jsonSkipWhiteSpaceForm(), RoutineForm::Unselected);

  std::vector<uint8_t> text(100, 'a');
  std::memcpy(text.data() + 30, "\xe2\x82\xac\"  \t x", 10);
  constexpr int threads = 8;
  std::atomic<int> waiting{threads};
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // Spin until all threads are up, so the first calls overlap.
      waiting.fetch_sub(1);
      while (waiting.load() != 0) {
      }
      uint8_t out[100];
      for (int round = 0; round < 100; ++round) {
        bool ok = ValidateUtf8String(text.data(), text.size());
        ok = ok && !ValidateUtf8String(text.data(), 31);
        ok = ok && JSONStringCopy(out, text.data(), text.size()) == 33;
        ok = ok && JSONStringCopyCheckUtf8(out, text.data(), text.size()) == 30;
        ok = ok && JSONSkipWhiteSpace(text.data() + 34, 66) == 4;
        if (!ok) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : pool) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  RoutineForm const want = cpuHasSSE42() ? RoutineForm::SSE42 : RoutineForm::Portable;
  EXPECT_EQ(validateUtf8StringForm(), want);
  EXPECT_EQ(jsonStringCopyForm(), want);
  EXPECT_EQ(jsonStringCopyCheckUtf8Form(), want);
  EXPECT_EQ(jsonSkipWhiteSpaceForm(), want);
}

} // namespace
