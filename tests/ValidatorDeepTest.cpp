// The validator on values nested to its bound and beyond, run on threads
// with small stacks: the depth must never decide whether it crashes.

#include "tulvex/Exception.h"
#include "tulvex/Validator.h"
#include "tulvex/tulvex-common.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <vector>

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::MaxNestingDepth;
using brenmoor::tulvex::NestingTooDeepMessage;
using brenmoor::tulvex::Validator;
using Bytes = std::vector<uint8_t>;

namespace {

enum class Layout { Unindexed, Indexed, Compact, Object, UnsortedObject, CompactObject, Mixed };

struct Chain {
  std::string name;
  Layout layout;
  unsigned width; // least width of the fixed-width layouts; wider where the value needs it
};

void appendLE(Bytes& out, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void appendVarint(Bytes& out, uint64_t value) {
  do {
    out.push_back(static_cast<uint8_t>((value & 0x7f) | (value >= 0x80 ? 0x80 : 0)));
    value >>= 7;
  } while (value != 0);
}

unsigned varintSize(uint64_t value) {
  unsigned n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

unsigned widthCode(unsigned w) {
  return w == 1 ? 0 : (w == 2 ? 1 : (w == 4 ? 2 : 3));
}

// The bytes in front of and behind one level around an inner value of
// `inner` bytes.
struct Wrap {
  Bytes front;
  Bytes back;
};

Wrap wrap(Layout layout, unsigned least, uint64_t inner) {
  Wrap w;
  bool const object = layout == Layout::Object || layout == Layout::UnsortedObject;
  uint64_t const key = object || layout == Layout::CompactObject ? 2 : 0; // "a"
  auto fits = [](uint64_t size, unsigned width) {
    return width == 8 || size < (uint64_t{1} << (8 * width));
  };
  switch (layout) {
  case Layout::Unindexed: {
    unsigned width = least;
    while (!fits(1 + width + inner, width)) {
      width *= 2;
    }
    w.front.push_back(static_cast<uint8_t>(0x02 + widthCode(width)));
    appendLE(w.front, 1 + width + inner, width);
    break;
  }
  case Layout::Indexed:
  case Layout::Object:
  case Layout::UnsortedObject: {
    unsigned width = least;
    auto size = [&](unsigned wd) { return (wd == 8 ? 9 + 16 : 1 + 3 * wd) + key + inner; };
    while (!fits(size(width), width)) {
      width *= 2;
    }
    uint8_t const base =
        layout == Layout::Indexed ? 0x06 : (object && layout == Layout::Object ? 0x0b : 0x0f);
    w.front.push_back(static_cast<uint8_t>(base + widthCode(width)));
    appendLE(w.front, size(width), width);
    if (width < 8) {
      appendLE(w.front, 1, width);
    }
    uint64_t const first = w.front.size();
    if (key != 0) {
      w.front.push_back(0x41);
      w.front.push_back(0x61);
    }
    appendLE(w.back, first, width);
    if (width == 8) {
      appendLE(w.back, 1, 8);
    }
    break;
  }
  case Layout::Compact:
  case Layout::CompactObject: {
    uint64_t const rest = 1 + key + inner + 1; // head, key, inner, count
    uint64_t total = rest + 1;
    while (rest + varintSize(total) != total) {
      ++total;
    }
    w.front.push_back(layout == Layout::Compact ? 0x13 : 0x14);
    appendVarint(w.front, total);
    if (key != 0) {
      w.front.push_back(0x41);
      w.front.push_back(0x61);
    }
    w.back.push_back(0x01);
    break;
  }
  case Layout::Mixed:
    break;
  }
  return w;
}

// `levels` compounds of the chain's layout, one inside the next, around a
// null (at *core when asked); every other level has a tag in front of it.
Bytes nested(Chain const& chain, std::size_t levels, std::size_t* core = nullptr) {
  static Layout const cycle[] = {Layout::Unindexed,    Layout::Indexed, Layout::Compact,
                                 Layout::Object,       Layout::Compact, Layout::UnsortedObject,
                                 Layout::CompactObject};
  std::vector<Wrap> wraps;
  wraps.reserve(levels);
  uint64_t size = 1;
  for (std::size_t k = 0; k < levels; ++k) {
    Layout const layout = chain.layout == Layout::Mixed ? cycle[k % 7] : chain.layout;
    unsigned const width = chain.layout == Layout::Mixed ? 1U << (k % 4) : chain.width;
    uint64_t const tag = k % 2 == 1 ? 2 : 0;
    Wrap w = wrap(layout, width, size + tag);
    if (tag != 0) {
      w.front.push_back(0xee);
      w.front.push_back(static_cast<uint8_t>(k));
    }
    size += w.front.size() + w.back.size(); // the tag is in front
    wraps.push_back(std::move(w));
  }
  Bytes out;
  out.reserve(size);
  for (std::size_t k = levels; k-- > 0;) {
    out.insert(out.end(), wraps[k].front.begin(), wraps[k].front.end());
  }
  if (core != nullptr) {
    *core = out.size();
  }
  out.push_back(0x18);
  for (Wrap const& w : wraps) {
    out.insert(out.end(), w.back.begin(), w.back.end());
  }
  return out;
}

std::vector<Chain> chains() {
  std::vector<Chain> all;
  for (unsigned w : {1U, 2U, 4U, 8U}) {
    std::string const suffix = " w" + std::to_string(w);
    all.push_back({"unindexed" + suffix, Layout::Unindexed, w});
    all.push_back({"indexed" + suffix, Layout::Indexed, w});
    all.push_back({"object" + suffix, Layout::Object, w});
    all.push_back({"unsorted object" + suffix, Layout::UnsortedObject, w});
  }
  all.push_back({"compact array", Layout::Compact, 1});
  all.push_back({"compact object", Layout::CompactObject, 1});
  all.push_back({"mixed", Layout::Mixed, 1});
  return all;
}

// Runs f on a new thread with a stack of `bytes`, and waits for it.
void onStack(std::size_t bytes, std::function<void()> const& f) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
  pthread_t thread;
  auto const body = +[](void* arg) -> void* {
    (*static_cast<std::function<void()> const*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(0, pthread_join(thread, nullptr));
}

// "valid", or the code and text of the refusal.
std::string verdict(Bytes const& bytes, std::size_t stack) {
  std::string result;
  onStack(stack, [&] {
    try {
      Validator v;
      v.validate(bytes.data(), bytes.size(), false);
      result = "valid";
    } catch (Exception const& e) {
      result = std::to_string(e.errorCode()) + " " + e.what();
    }
  });
  return result;
}

std::string const Refusal =
    std::to_string(Exception::ValidatorInvalidLength) + " " + NestingTooDeepMessage;

} // namespace

TEST(ValidatorDeepTest, DeepestAllowedNestingPassesOnASmallStack) {
  for (Chain const& c : chains()) {
    SCOPED_TRACE(c.name);
    Bytes const deepest = nested(c, MaxNestingDepth);
    EXPECT_EQ("valid", verdict(deepest, 512 * 1024));
    Bytes const tooDeep = nested(c, MaxNestingDepth + 1);
    EXPECT_EQ(Refusal, verdict(tooDeep, 512 * 1024));
  }
}

TEST(ValidatorDeepTest, MillionLevelsAreRefused) {
  for (Chain const& c : chains()) {
    if (c.width != 8 && c.layout != Layout::Compact && c.layout != Layout::CompactObject &&
        c.layout != Layout::Mixed) {
      continue; // outer levels widen anyway: the widest chains stand for them
    }
    SCOPED_TRACE(c.name);
    Bytes const deep = nested(c, 1000000);
    EXPECT_EQ(Refusal, verdict(deep, 512 * 1024));
    Exception e(Exception::UnknownError, "");
    try {
      Validator().validate(deep.data(), deep.size(), false);
    } catch (Exception const& thrown) {
      e = thrown;
    }
    // The refused level is the first one past the bound.
    EXPECT_NE(Exception::NoOffset, e.offset());
    EXPECT_LT(e.offset(), deep.size());
  }
}

TEST(ValidatorDeepTest, TinyStackNeverCrashes) {
  for (Chain const& c : chains()) {
    if (c.layout != Layout::Mixed && c.width != 8) {
      continue;
    }
    SCOPED_TRACE(c.name);
    std::string const deepest = verdict(nested(c, MaxNestingDepth), 64 * 1024);
    EXPECT_TRUE(deepest == "valid" || deepest == Refusal) << deepest;
    EXPECT_EQ(Refusal, verdict(nested(c, MaxNestingDepth + 1), 64 * 1024));
  }
}

// Deep values side by side: the stack of open levels shrinks past a block of
// frames and grows into it again.
TEST(ValidatorDeepTest, DeepSiblingsReuseTheStack) {
  Chain const mixed{"mixed", Layout::Mixed, 1};
  std::size_t core = 0;
  Bytes const chain = nested(mixed, 1500, &core);
  uint64_t const inner = 2 * chain.size() + 1; // two chains and the count
  uint64_t total = inner + 1;
  while (1 + varintSize(total) + inner != total) {
    ++total;
  }
  Bytes both{0x13};
  appendVarint(both, total);
  std::size_t const second = both.size() + chain.size();
  both.insert(both.end(), chain.begin(), chain.end());
  both.insert(both.end(), chain.begin(), chain.end());
  both.push_back(0x02);
  EXPECT_EQ("valid", verdict(both, 512 * 1024));

  // The null at the bottom of the second chain loses its type.
  std::size_t const bottom = second + core;
  Bytes bad = both;
  bad[bottom] = 0x15;
  try {
    Validator().validate(bad.data(), bad.size(), false);
    ADD_FAILURE() << "accepted";
  } catch (Exception const& e) {
    EXPECT_EQ(Exception::ValidatorInvalidType, e.errorCode());
    EXPECT_EQ(bottom, e.offset());
  }
}

// A small object holding an array is checked without frames of its own;
// the array still counts as a level, at the bound and one past it.
TEST(ValidatorDeepTest, ArrayInSmallObjectCountsAsALevel) {
  Bytes const core{0x0b, 0x09, 0x01, 0x41, 0x61, 0x02, 0x03, 0x18, 0x03}; // {"a": [null]}
  Bytes const compactCore{0x14, 0x08, 0x41, 0x61, 0x02, 0x03, 0x18, 0x01};
  for (Bytes const& inner : {core, compactCore}) {
    for (std::size_t levels : {std::size_t(MaxNestingDepth), std::size_t(MaxNestingDepth) + 1}) {
      // levels - 2 compact arrays around the object and its array
      Bytes value = inner;
      for (std::size_t k = 2; k < levels; ++k) {
        uint64_t total = value.size() + 2;
        while (1 + varintSize(total) + value.size() + 1 != total) {
          ++total;
        }
        Bytes outer{0x13};
        appendVarint(outer, total);
        outer.insert(outer.end(), value.begin(), value.end());
        outer.push_back(0x01);
        value = std::move(outer);
      }
      SCOPED_TRACE(levels);
      EXPECT_EQ(levels == MaxNestingDepth ? "valid" : Refusal, verdict(value, 512 * 1024));
    }
  }
}
