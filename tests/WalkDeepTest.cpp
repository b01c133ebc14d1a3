// Deeply nested values through every reader that walks them (the JSON
// writer in all its layouts, normalized hashing, the text forms), run on
// threads with small stacks: as deep as the bound allows works, one level
// more is refused with the nesting error, and nothing crashes.

#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"
#include "tulvex/tulvex-common.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

using brenmoor::tulvex::Dumper;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::MaxNestingDepth;
using brenmoor::tulvex::NestingTooDeepMessage;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Sink;
using brenmoor::tulvex::Slice;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t SmallStack = 512 * 1024;
constexpr std::size_t TinyStack = 64 * 1024;

// ---------------------------------------------------------------------------
// A nested value written from the inside out: every level adds bytes before
// and after what it holds, so `front` grows reversed and `back` forwards.

void putLE(Bytes& out, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

Bytes varintForward(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) {
      b |= 0x80;
    }
    out.push_back(b);
  } while (v != 0);
  return out;
}

enum class Shape {
  Plain,    // [inner], no index table
  Indexed,  // [inner, 1] with index table
  Compact,  // [inner, 1] compact
  Sorted,   // {"a": inner, "b": 1}, sorted index table
  Unsorted, // {"b": 1, "a": inner} through an unsorted table (stored a, b)
  CompactObject,
};

struct Variant {
  char const* name;
  Shape shape;
  unsigned width; // 0: the smallest that fits each level
  bool tagged;    // a tag around every level
};

class DeepWriter {
public:
  explicit DeepWriter(uint8_t innermost) { _back.push_back(innermost); }

  uint64_t size() const { return _front.size() + _back.size(); }

  void wrap(Variant const& v) {
    uint64_t const inner = size();
    switch (v.shape) {
    case Shape::Plain: {
      unsigned const w = width(v.width, [&](unsigned n) { return 1 + n + inner; });
      Bytes head{static_cast<uint8_t>(0x02 + index(w))};
      putLE(head, 1 + w + inner, w);
      prepend(head);
      break;
    }
    case Shape::Indexed:
      indexed(0x06, v.width, inner, Bytes{}, Bytes{0x31}, false);
      break;
    case Shape::Sorted:
      indexed(0x0b, v.width, inner, Bytes{0x41, 'a'}, Bytes{0x41, 'b', 0x31}, false);
      break;
    case Shape::Unsorted:
      indexed(0x0f, v.width, inner, Bytes{0x41, 'a'}, Bytes{0x41, 'b', 0x31}, true);
      break;
    case Shape::Compact:
      compact(0x13, inner, Bytes{}, Bytes{0x31});
      break;
    case Shape::CompactObject:
      compact(0x14, inner, Bytes{0x41, 'a'}, Bytes{0x41, 'b', 0x31});
      break;
    }
    if (v.tagged) {
      prepend(Bytes{0xee, 0x05});
    }
  }

  Bytes bytes() const {
    Bytes out(_front.rbegin(), _front.rend());
    out.insert(out.end(), _back.begin(), _back.end());
    return out;
  }

private:
  static unsigned index(unsigned w) { return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3; }

  template <typename F> static unsigned width(unsigned fixed, F total) {
    if (fixed != 0) {
      return fixed;
    }
    for (unsigned w : {1U, 2U, 4U}) {
      if (total(w) < (uint64_t{1} << (8 * w))) {
        return w;
      }
    }
    return 8;
  }

  void prepend(Bytes const& b) { _front.insert(_front.end(), b.rbegin(), b.rend()); }

  void append(Bytes const& b) { _back.insert(_back.end(), b.begin(), b.end()); }

  // Two members: `before` + inner, then `after` (its first member starts the
  // second pair, or is the second array member).
  void indexed(uint8_t head1, unsigned fixed, uint64_t inner, Bytes const& before,
               Bytes const& after, bool reversed) {
    auto const total = [&](unsigned w) {
      uint64_t const header = w == 8 ? 9 : 1 + 2 * w;
      return header + before.size() + inner + after.size() + 2 * w + (w == 8 ? 8 : 0);
    };
    unsigned const w = width(fixed, total);
    uint64_t const header = w == 8 ? 9 : 1 + 2 * w;
    Bytes head{static_cast<uint8_t>(head1 + index(w))};
    putLE(head, total(w), w);
    if (w != 8) {
      putLE(head, 2, w);
    }
    head.insert(head.end(), before.begin(), before.end());
    prepend(head);
    Bytes tail = after;
    uint64_t const first = header;
    uint64_t const second = header + before.size() + inner;
    putLE(tail, reversed ? second : first, w);
    putLE(tail, reversed ? first : second, w);
    if (w == 8) {
      putLE(tail, 2, 8);
    }
    append(tail);
  }

  void compact(uint8_t head, uint64_t inner, Bytes const& before, Bytes const& after) {
    uint64_t const body = before.size() + inner + after.size() + 1; // + the count 2
    uint64_t total = 2 + body;
    while (1 + varintForward(total).size() + body != total) {
      total = 1 + varintForward(total).size() + body;
    }
    Bytes h{head};
    Bytes const length = varintForward(total);
    h.insert(h.end(), length.begin(), length.end());
    h.insert(h.end(), before.begin(), before.end());
    prepend(h);
    Bytes tail = after;
    tail.push_back(0x02);
    append(tail);
  }

  Bytes _front;
  Bytes _back;
};

Bytes deepValue(Variant const& v, int levels) {
  DeepWriter w(0x18);
  for (int i = 0; i < levels; ++i) {
    w.wrap(v);
  }
  return w.bytes();
}

// The compact JSON text of deepValue(v, levels).
std::string expectedJson(Shape shape, int levels) {
  std::string open;
  std::string close;
  switch (shape) {
  case Shape::Plain:
    open = "[";
    close = "]";
    break;
  case Shape::Indexed:
  case Shape::Compact:
    open = "[";
    close = ",1]";
    break;
  case Shape::Sorted:
  case Shape::CompactObject:
    open = "{\"a\":";
    close = ",\"b\":1}";
    break;
  case Shape::Unsorted:
    open = "{\"b\":1,\"a\":";
    close = "}";
    break;
  }
  std::string out;
  for (int i = 0; i < levels; ++i) {
    out += open;
  }
  out += "null";
  for (int i = 0; i < levels; ++i) {
    out += close;
  }
  return out;
}

std::string withoutBlanks(std::string const& text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out),
               [](char c) { return c != ' ' && c != '\n'; });
  return out;
}

// ---------------------------------------------------------------------------
// Running on a small stack. Everything is computed on the thread and
// checked on the main one, so the checks need no stack of the thread's.

struct Outcome {
  bool threw = false;
  int code = 0;
  std::string message;
  std::string text;
  uint64_t hash = 0;
};

struct Job {
  std::function<void(Outcome&)> work;
  Outcome outcome;
};

void* runJob(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->work(job->outcome);
  } catch (Exception const& e) {
    job->outcome.threw = true;
    job->outcome.code = e.errorCode();
    job->outcome.message = e.what();
  }
  return nullptr;
}

Outcome onStack(std::size_t stack, std::function<void(Outcome&)> work) {
  Job job{std::move(work), {}};
  pthread_attr_t attr;
  EXPECT_EQ(pthread_attr_init(&attr), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attr, runJob, &job), 0);
  EXPECT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  return job.outcome;
}

void expectRefused(Outcome const& o) {
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.code, Exception::ValidatorInvalidLength);
  EXPECT_EQ(o.message, NestingTooDeepMessage);
}

// Writes through a plain Sink, so the generic path is walked too.
class CollectingSink final : public Sink {
public:
  std::string text;

  void push_back(char c) override { text.push_back(c); }

  void append(std::string const& s) override { text += s; }

  void append(char const* s) override { text += s; }

  void append(char const* d, uint64_t n) override { text.append(d, n); }

  void reserve(uint64_t) override {}
};

Options withLayout(bool indented, bool spaced, bool indexOrder = true) {
  Options o;
  o.indentedOutput = indented;
  o.spacedSingleLine = spaced;
  o.membersInIndexOrder = indexOrder;
  return o;
}

Variant const variants[] = {
    {"plain", Shape::Plain, 0, false},
    {"plain8", Shape::Plain, 8, false},
    {"indexed", Shape::Indexed, 0, false},
    {"indexed8", Shape::Indexed, 8, false},
    {"compact", Shape::Compact, 0, false},
    {"sorted", Shape::Sorted, 0, false},
    {"sorted8", Shape::Sorted, 8, false},
    {"unsorted", Shape::Unsorted, 0, false},
    {"compactObject", Shape::CompactObject, 0, false},
    {"taggedIndexed", Shape::Indexed, 0, true},
    {"taggedCompactObject", Shape::CompactObject, 0, true},
};

TEST(WalkDeepTest, WidthsOfTheGeneratedLevels) {
  // The deep values pass through every width of length field on their way
  // out; a few levels of each are what the walks below rely on.
  Bytes const small = deepValue({"", Shape::Indexed, 0, false}, 2);
  EXPECT_EQ(small,
            (Bytes{0x06, 0x0d, 0x02, 0x06, 0x07, 0x02, 0x18, 0x31, 0x03, 0x04, 0x31, 0x03, 0x0a}));
  Bytes const deep = deepValue({"", Shape::Indexed, 0, false}, MaxNestingDepth);
  EXPECT_EQ(deep[0], 0x08); // 4-byte widths outside
  EXPECT_EQ(Slice(deep.data()).byteSize(), deep.size());
  EXPECT_EQ(Dumper::toString(Slice(small.data())), "[[null,1],1]");
  Bytes const obj = deepValue({"", Shape::Unsorted, 0, false}, 1);
  EXPECT_EQ(Dumper::toString(Slice(obj.data())), "{\"b\":1,\"a\":null}");
}

TEST(WalkDeepTest, DeepestAllowedValuesWriteHashAndConvert) {
  for (auto const& v : variants) {
    SCOPED_TRACE(v.name);
    Bytes const value = deepValue(v, MaxNestingDepth);
    Slice const s(value.data());
    std::string const json = expectedJson(v.shape, MaxNestingDepth);

    Outcome const text = onStack(SmallStack, [&](Outcome& o) { o.text = s.toJson(); });
    EXPECT_FALSE(text.threw) << text.message;
    EXPECT_TRUE(text.text == json);

    Outcome const spaced = onStack(SmallStack, [&](Outcome& o) {
      CollectingSink sink;
      Options const options = withLayout(false, true, false);
      Dumper(&sink, &options).dump(s);
      o.text = withoutBlanks(sink.text);
    });
    EXPECT_FALSE(spaced.threw) << spaced.message;
    // Storage order for the unsorted table: the pair a comes first.
    EXPECT_TRUE(spaced.text ==
                (v.shape == Shape::Unsorted ? expectedJson(Shape::Sorted, MaxNestingDepth) : json));

    Outcome const hash = onStack(SmallStack, [&](Outcome& o) { o.hash = s.normalizedHash(); });
    EXPECT_FALSE(hash.threw) << hash.message;
    Outcome const hash32 =
        onStack(SmallStack, [&](Outcome& o) { o.hash = s.normalizedHash32(0x1234); });
    EXPECT_FALSE(hash32.threw) << hash32.message;
  }
}

TEST(WalkDeepTest, IndentedOutputOfTheDeepestValue) {
  // toString indents: 2 blanks per level on every line, so this text is
  // long; one array and one object layout are enough.
  for (auto const& v : {variants[2], variants[7]}) {
    SCOPED_TRACE(v.name);
    Bytes const value = deepValue(v, MaxNestingDepth);
    Slice const s(value.data());
    Outcome const o = onStack(SmallStack, [&](Outcome& out) {
      std::string const text = s.toString();
      out.text = withoutBlanks(text);
      // The innermost null stands at the deepest indentation.
      std::string const line = "\n" + std::string(2 * MaxNestingDepth, ' ') +
                               (v.shape == Shape::Unsorted ? "\"a\" : null" : "null");
      out.hash = text.find(line) != std::string::npos ? 1 : 0;
    });
    EXPECT_FALSE(o.threw) << o.message;
    EXPECT_TRUE(o.text == withoutBlanks(expectedJson(v.shape, MaxNestingDepth)));
    EXPECT_EQ(o.hash, 1u);
  }
}

// What normalizedHash computes for the [inner, 1] arrays, worked out level by
// level: the seeds go down, the results come back up.
uint64_t expectedArrayHash(int levels, uint64_t seed) {
  auto const count = [](uint64_t n, uint64_t s) {
    uint64_t const block = n ^ 0xba5bedf00dULL;
    return XXH64(&block, 8, s);
  };
  auto const one = [](uint64_t s) {
    double const d = 1.0;
    return XXH64(&d, 8, s);
  };
  std::vector<uint64_t> running(static_cast<std::size_t>(levels));
  for (int i = 0; i < levels; ++i) {
    running[static_cast<std::size_t>(i)] = count(2, seed);
    seed = running[static_cast<std::size_t>(i)];
  }
  uint8_t const null = 0x18;
  uint64_t inner = XXH64(&null, 1, seed);
  for (int i = levels - 1; i >= 0; --i) {
    uint64_t h = running[static_cast<std::size_t>(i)] ^ inner;
    h ^= one(h);
    inner = h;
  }
  return inner;
}

TEST(WalkDeepTest, DeepHashesAgreeAcrossLayouts) {
  uint64_t const seed = 0x5eed;
  uint64_t const expected = expectedArrayHash(MaxNestingDepth, seed);
  for (auto const& v : {variants[2], variants[3], variants[4]}) {
    SCOPED_TRACE(v.name);
    Bytes const value = deepValue(v, MaxNestingDepth);
    EXPECT_EQ(Slice(value.data()).normalizedHash(seed), expected);
  }
  uint64_t object = 0;
  for (auto const& v : {variants[5], variants[6], variants[7], variants[8]}) {
    SCOPED_TRACE(v.name);
    Bytes const value = deepValue(v, MaxNestingDepth);
    uint64_t const h = Slice(value.data()).normalizedHash(seed);
    if (object == 0) {
      object = h;
    }
    EXPECT_EQ(h, object);
  }
}

TEST(WalkDeepTest, OneLevelTooManyIsRefused) {
  for (int levels : {MaxNestingDepth + 1, 1000000}) {
    for (auto const& v : variants) {
      SCOPED_TRACE(std::string(v.name) + " " + std::to_string(levels));
      Bytes const value = deepValue(v, levels);
      Slice const s(value.data());
      expectRefused(onStack(SmallStack, [&](Outcome& o) { o.text = s.toJson(); }));
      if (v.shape == Shape::Unsorted && levels == MaxNestingDepth + 1) {
        // Indented text up to the refusal grows with the square of the
        // depth: one case is enough.
        expectRefused(onStack(SmallStack, [&](Outcome& o) { o.text = s.toString(); }));
      }
      expectRefused(onStack(SmallStack, [&](Outcome& o) {
        CollectingSink sink;
        Options const options = withLayout(false, true);
        Dumper(&sink, &options).dump(s);
        o.text = sink.text;
      }));
      if (!v.tagged) {
        // Hashing does not look inside tags, so only untagged levels nest.
        expectRefused(onStack(SmallStack, [&](Outcome& o) { o.hash = s.normalizedHash(); }));
        expectRefused(onStack(SmallStack, [&](Outcome& o) { o.hash = s.normalizedHash32(7); }));
      }
    }
  }
}

// Levels of [External -> the level inside, 1], each at its own address.
struct ExternalChain {
  explicit ExternalChain(int levels) : bytes(16 * static_cast<std::size_t>(levels + 1), 0) {
    bytes[0] = 0x18;
    for (int i = 1; i <= levels; ++i) {
      uint8_t* p = bytes.data() + 16 * i;
      uint64_t const target = reinterpret_cast<uintptr_t>(p - 16);
      p[0] = 0x06;
      p[1] = 15;
      p[2] = 2;
      p[3] = 0x1d;
      std::memcpy(p + 4, &target, 8);
      p[12] = 0x31;
      p[13] = 3;
      p[14] = 12;
    }
  }

  Slice outermost() const { return Slice(bytes.data() + bytes.size() - 16); }

  Bytes bytes;
};

TEST(WalkDeepTest, ExternalsBetweenLevels) {
  ExternalChain const deepest(MaxNestingDepth);
  Outcome const o =
      onStack(SmallStack, [&](Outcome& out) { out.text = deepest.outermost().toJson(); });
  EXPECT_FALSE(o.threw) << o.message;
  EXPECT_TRUE(o.text == expectedJson(Shape::Indexed, MaxNestingDepth));

  ExternalChain const tooDeep(MaxNestingDepth + 1);
  expectRefused(
      onStack(SmallStack, [&](Outcome& out) { out.text = tooDeep.outermost().toJson(); }));

  // An External that leads to itself ends with the same refusal.
  Bytes loop{0x1d, 0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t const self = reinterpret_cast<uintptr_t>(loop.data());
  std::memcpy(loop.data() + 1, &self, 8);
  expectRefused(onStack(SmallStack, [&](Outcome& out) { out.text = Slice(loop.data()).toJson(); }));
}

TEST(WalkDeepTest, TinyStacksNeverCrash) {
  // 64 KiB: working or refusing are both fine, reaching the end is not optional.
  for (auto const& v : {variants[3], variants[8]}) {
    SCOPED_TRACE(v.name);
    for (int levels : {MaxNestingDepth, MaxNestingDepth + 1}) {
      Bytes const value = deepValue(v, levels);
      Slice const s(value.data());
      for (auto const& work : std::vector<std::function<void(Outcome&)>>{
               [&](Outcome& o) { o.text = s.toJson(); }, [&](Outcome& o) { o.text = s.toString(); },
               [&](Outcome& o) { o.hash = s.normalizedHash(); }}) {
        Outcome const o = onStack(TinyStack, work);
        if (o.threw) {
          EXPECT_EQ(o.message, NestingTooDeepMessage);
        }
      }
    }
  }
}

} // namespace
