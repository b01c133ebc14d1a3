#include "tulvex/Sink.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

using brenmoor::tulvex::Sink;
using brenmoor::tulvex::StringSink;

namespace {

TEST(SinkTest, AppendsEveryFormAfterExistingText) {
  std::string out = "ab";
  StringSink sink(&out);
  Sink& s = sink; // the writer only knows the interface
  s.push_back('c');
  s.append(std::string("d\0e", 3));
  s.append("fg\0hidden");
  char const withZeros[] = {'h', '\0', 'i'};
  s.append(withZeros, 3);
  s.append(withZeros, 0);
  s.append("");
  s.append(std::string());
  EXPECT_EQ(out, std::string("abcd\0efgh\0i", 11));
}

TEST(SinkTest, DestroyingTheSinkLeavesTheString) {
  std::string out;
  {
    auto sink = std::make_unique<StringSink>(&out);
    std::unique_ptr<Sink> base = std::move(sink);
    base->append("kept");
  }
  EXPECT_EQ(out, "kept");
}

TEST(SinkTest, ReserveGrowsOnlyWhenTheRestDoesNotFit) {
  std::string out = "prefix";
  out.reserve(100);
  StringSink sink(&out);
  auto const capacity = out.capacity();
  char const* data = out.data();

  // Counts below the free room are no-ops: nothing moves, nothing shrinks.
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{capacity - out.size()}}) {
    SCOPED_TRACE(length);
    sink.reserve(length);
    EXPECT_EQ(out, "prefix");
    EXPECT_EQ(out.capacity(), capacity);
    EXPECT_EQ(out.data(), data);
  }

  // The count is of bytes still to come, not a total.
  uint64_t const more = capacity + 50;
  sink.reserve(more);
  EXPECT_EQ(out, "prefix");
  ASSERT_GE(out.capacity(), out.size() + more);
  data = out.data();
  std::string const chunk(more, 'x');
  sink.append(chunk.data(), chunk.size());
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.size(), 6 + more);
}

TEST(SinkTest, OverlongAppendThrowsBeforeWriting) {
  std::string out = "abc";
  StringSink sink(&out);
  char const byte = 'x';
  // The data pointer is never read: the count is checked first.
  for (uint64_t length : {uint64_t{out.max_size() - out.size() + 1}, UINT64_MAX}) {
    SCOPED_TRACE(length);
    try {
      sink.append(&byte, length);
      FAIL() << "no exception";
    } catch (std::length_error const& e) {
      EXPECT_STREQ(e.what(), "basic_string::append");
    }
    EXPECT_EQ(out, "abc");
  }
}

TEST(SinkTest, ReserveBeyondMaxSizeThrowsInsteadOfWrapping) {
  std::string out = "abc";
  StringSink sink(&out);
  // size + length wraps past 2^64; it must not turn into a small request.
  EXPECT_THROW(sink.reserve(UINT64_MAX), std::length_error);
  EXPECT_THROW(sink.reserve(UINT64_MAX - 1), std::length_error);
  EXPECT_EQ(out, "abc");
}

} // namespace
