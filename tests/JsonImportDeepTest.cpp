// JSON import of deeply nested text on threads with small stacks: up to the
// nesting bound every shape imports, beyond it the text is refused in one
// line, and on a tiny stack nothing crashes.

#include "tulvex/JsonParser.h"
#include "tulvex/Validator.h"

#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>

using namespace brenmoor::tulvex;

namespace {

/// Runs `body` on a thread with a stack of `stackBytes`.
void onStack(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, stackBytes));
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&thread, &attr, run, &body));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

enum class Shape { Arrays, Objects, Mixed };

/// `levels` nested arrays and objects around a 1, e.g. [{"k":[1]}].
std::string nested(Shape shape, std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    bool const object = shape == Shape::Objects || (shape == Shape::Mixed && i % 2 == 1);
    open += object ? "{\"k\":" : "[";
  }
  for (std::size_t i = levels; i-- > 0;) {
    bool const object = shape == Shape::Objects || (shape == Shape::Mixed && i % 2 == 1);
    close += object ? "}" : "]";
  }
  return open + "1" + close;
}

/// Byte offset of the opening bracket of level `level` (from 1).
std::size_t bracketOffset(Shape shape, std::size_t level) {
  return nested(shape, level - 1).find('1');
}

struct Outcome {
  bool accepted = false;
  Exception::ExceptionType code = Exception::UnknownError;
  std::string message;
  uint64_t offset = Exception::NoOffset;
  std::string bytes;
};

/// Imports through the DOM or, with `stream`, through the token stream.
Outcome import(std::string const& json, bool stream) {
  Outcome out;
  try {
    JsonParser parser;
    if (stream) {
      parser.setDomLimit(0);
    }
    Builder b = parser.parse(json);
    out.accepted = true;
    out.bytes = b.toByteString();
  } catch (Exception const& ex) {
    out.code = ex.errorCode();
    out.message = ex.what();
    out.offset = ex.offset();
  }
  return out;
}

/// Whether the validator accepts `bytes`: on a large stack of its own, as
/// this test is about the import alone.
bool validates(uint8_t const* data, std::size_t size) {
  bool ok = false;
  onStack(std::size_t{256} << 20, [&] {
    try {
      Validator().validate(data, size);
      ok = true;
    } catch (Exception const&) {
    }
  });
  return ok;
}

Shape const shapes[] = {Shape::Arrays, Shape::Objects, Shape::Mixed};

/// Every test runs twice: through the DOM and through the token stream.
class JsonImportDeepTest : public ::testing::TestWithParam<bool> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnds, JsonImportDeepTest, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& param) {
                           return param.param ? "TokenStream" : "Dom";
                         });

TEST_P(JsonImportDeepTest, TheBoundImportsOnASmallStack) {
  bool const stream = GetParam();
  for (Shape shape : shapes) {
    SCOPED_TRACE(static_cast<int>(shape));
    std::string const json = nested(shape, MaxNestingDepth);
    Outcome out;
    onStack(512 * 1024, [&] { out = import(json, stream); });
    ASSERT_TRUE(out.accepted) << out.message;
    EXPECT_TRUE(validates(reinterpret_cast<uint8_t const*>(out.bytes.data()), out.bytes.size()));
  }
}

TEST_P(JsonImportDeepTest, BeyondTheBoundIsRefusedInOneLine) {
  bool const stream = GetParam();
  for (Shape shape : shapes) {
    for (std::size_t levels : {std::size_t(MaxNestingDepth) + 1, std::size_t{1000000}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(shape)) + " " + std::to_string(levels));
      std::string const json = nested(shape, levels);
      Outcome out;
      onStack(512 * 1024, [&] { out = import(json, stream); });
      ASSERT_FALSE(out.accepted);
      EXPECT_EQ(Exception::ParseError, out.code);
      EXPECT_EQ(std::string(NestingTooDeepMessage), out.message);
      EXPECT_EQ(bracketOffset(shape, MaxNestingDepth + 1), out.offset);
    }
  }
}

TEST_P(JsonImportDeepTest, OpenLevelsOfTheBuilderCount) {
  // Inside one open array, one level less is left for the text.
  JsonParser parser;
  if (GetParam()) {
    parser.setDomLimit(0);
  }
  Builder b;
  b.openArray();
  EXPECT_NO_THROW(parser.parse(nested(Shape::Mixed, MaxNestingDepth - 1), b));
  try {
    parser.parse(nested(Shape::Mixed, MaxNestingDepth), b);
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_STREQ(NestingTooDeepMessage, ex.what());
  }
  b.close();
  EXPECT_TRUE(validates(b.data(), b.size()));
  // Lines of an array count the array.
  EXPECT_THROW(parser.parseLines("1\n" + nested(Shape::Arrays, MaxNestingDepth) + "\n"), Exception);
}

TEST_P(JsonImportDeepTest, DeepDefectsAreFoundOnASmallStack) {
  bool const stream = GetParam();
  // A defect at the bottom of a deep text, and the deep text cut short.
  std::string broken = nested(Shape::Mixed, MaxNestingDepth);
  std::size_t const one = broken.find('1');
  broken[one] = 'x';
  std::string const cut = nested(Shape::Objects, MaxNestingDepth).substr(0, one + 3);
  std::string const* const texts[] = {&broken, &cut};
  for (std::string const* json : texts) {
    Outcome out;
    onStack(512 * 1024, [&] { out = import(*json, stream); });
    ASSERT_FALSE(out.accepted);
    EXPECT_EQ(Exception::ParseError, out.code);
    EXPECT_NE(std::string(NestingTooDeepMessage), out.message);
  }
}

TEST_P(JsonImportDeepTest, NothingCrashesOnATinyStack) {
  bool const stream = GetParam();
  for (Shape shape : shapes) {
    for (std::size_t levels :
         {std::size_t(MaxNestingDepth), std::size_t(MaxNestingDepth) + 1, std::size_t{1000000}}) {
      std::string const json = nested(shape, levels);
      Outcome out;
      onStack(64 * 1024, [&] { out = import(json, stream); });
      // Either outcome is fine; a refusal is the one-line one.
      if (!out.accepted) {
        EXPECT_EQ(Exception::ParseError, out.code);
      }
    }
  }
}
