// Builder: exact layouts for small fixtures, the error codes, and a property
// test that builds random values in every layout, validates them and reads
// them back through the readers.

#include "tulvex/Builder.h"

#include "TestUtil.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Iterator.h"
#include "tulvex/Validator.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace brenmoor::tulvex;
using tulvex_test::fromHex;
using tulvex_test::toHexText;

namespace {

// The bytes come from data(), which throws BuilderNotSealed while a value is still unfinished (a
// lone tag is enough), so call this only on a sealed builder.
std::string hexOf(Builder const& b) {
  return toHexText(b.data(), static_cast<std::size_t>(b.size()));
}

// Sends the expected text through fromHex and back through toHexText, so that fixture and output
// are compared in one spelling and spacing.
std::string normHex(std::string const& hex) {
  auto bytes = fromHex(hex);
  return toHexText(bytes.data(), bytes.size());
}

// A second opinion next to the exact byte comparisons. It uses EXPECT, so a failure prints the
// bytes and the caller's loop goes on with its next case.
void expectValid(Builder const& b, Options const* options = &Options::Defaults) {
  Validator v(options);
  EXPECT_NO_THROW(v.validate(b.data(), b.size(), false)) << hexOf(b);
}

// Checks the code and also that what() is the fixed text Exception::message() gives for it. Errors
// thrown with a text of their own therefore can't be tested through this helper. Exceptions of
// other types are not caught here and fail the test by themselves.
void expectCode(Exception::ExceptionType code, std::function<void()> const& fn) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (Exception const& ex) {
    EXPECT_EQ(code, ex.errorCode()) << ex.what();
    EXPECT_STREQ(Exception::message(code), ex.what());
  }
}

Options withLayout(bool compact, bool unsorted) {
  Options o;
  o.buildCompact = compact;
  o.buildUnsorted = unsorted;
  return o;
}

} // namespace

TEST(BuilderTest, ScalarEncodings) {
  struct Case {
    std::function<void(Builder&)> add;
    char const* hex;
  };

  // These two lengths lie on both sides of the short String form: its head is 0x40 plus the
  // length, so 126 gives 0xbe, the last short head, and 127 needs 0xbf with a separate 8-byte
  // length.
  std::string const s126(126, 'x');
  std::string const s127(127, 'y');
  // Static, so that the lambdas below can use it without a capture.
  static uint8_t const bin[3] = {1, 2, 3};
  // Integers take the shortest form. 0 to 9 are one byte, 0x30 plus the value, and -6 to -1 are
  // 0x3a to 0x3f. Wider ones are little-endian behind a head that gives sign and width: 256 is 29
  // 00 01, and -129 no longer fits one signed byte and becomes 21 7f ff.
  Case const cases[] = {
      {[](Builder& b) { b.addNull(); }, "18"},
      {[](Builder& b) { b.add(false); }, "19"},
      {[](Builder& b) { b.add(true); }, "1a"},
      {[](Builder& b) { b.add(0); }, "30"},
      {[](Builder& b) { b.add(9); }, "39"},
      {[](Builder& b) { b.add(-1); }, "3f"},
      {[](Builder& b) { b.add(-6); }, "3a"},
      {[](Builder& b) { b.add(-7); }, "20 f9"},
      {[](Builder& b) { b.add(10); }, "28 0a"},
      {[](Builder& b) { b.add(255u); }, "28 ff"},
      {[](Builder& b) { b.add(256); }, "29 00 01"},
      {[](Builder& b) { b.add(-128); }, "20 80"},
      {[](Builder& b) { b.add(-129); }, "21 7f ff"},
      {[](Builder& b) { b.add(int64_t{-32769}); }, "22 ff 7f ff"},
      {[](Builder& b) { b.add(std::numeric_limits<int64_t>::min()); },
       "27 00 00 00 00 00 00 00 80"},
      {[](Builder& b) { b.add(std::numeric_limits<int64_t>::max()); },
       "2f ff ff ff ff ff ff ff 7f"},
      {[](Builder& b) { b.add(std::numeric_limits<uint64_t>::max()); },
       "2f ff ff ff ff ff ff ff ff"},
      {[](Builder& b) { b.add(1.5); }, "1b 00 00 00 00 00 00 f8 3f"},
      {[](Builder& b) { b.addUTCDate(-1); }, "1c ff ff ff ff ff ff ff ff"},
      {[](Builder& b) { b.add(""); }, "40"},
      {[](Builder& b) { b.add("ab"); }, "42 61 62"},
      {[](Builder& b) { b.addBinary(bin, 3); }, "c0 03 01 02 03"},
      {[](Builder& b) { b.addBinary(nullptr, 0); }, "c0 00"},
      {[](Builder& b) { b.addMinKey(); }, "1e"},
      {[](Builder& b) { b.addMaxKey(); }, "1f"},
      {[](Builder& b) {
         b.addTag(5);
         b.addNull();
       },
       "ee 05 18"},
      {[](Builder& b) {
         // 300 is 0x012c, too large for the one-byte tag form 0xee, so it takes 0xef and eight
         // little-endian bytes. The tag added first stands outermost, in front of the second one.
         b.addTag(300);
         b.addTag(1);
         b.add(true);
       },
       "ef 2c 01 00 00 00 00 00 00 ee 01 1a"},
      {[](Builder& b) {
         // In this form the byte after the head counts the payload: 02 stands for aa bb.
         uint8_t const c[] = {0xf4, 0x02, 0xaa, 0xbb};
         b.addCustom(c, sizeof(c));
       },
       "f4 02 aa bb"},
      {[](Builder& b) { b.add(Slice::noneSlice()); }, "00"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hex);
    Builder b;
    c.add(b);
    // An ASSERT, because reading the bytes on the next line would throw if the builder were not
    // sealed.
    ASSERT_TRUE(b.isSealed());
    EXPECT_EQ(normHex(c.hex), hexOf(b));
    expectValid(b);
  }

  Builder b;
  b.add(s126);
  EXPECT_EQ(127u, b.size());
  EXPECT_EQ(0xbe, b.data()[0]);
  // A sealed builder refuses a second top-level value, so it must be cleared before the next add.
  b.clear();
  b.add(s127);
  // One head byte, eight length bytes and 127 characters make 136.
  EXPECT_EQ(136u, b.size());
  // Ten bytes in hex are ten pairs and nine spaces, 29 characters: the head, the 8-byte length and
  // the first 'y'.
  EXPECT_EQ("bf 7f 00 00 00 00 00 00 00 79", hexOf(b).substr(0, 29));
  EXPECT_EQ(s127, b.slice().copyString());
}

TEST(BuilderTest, CompoundLayouts) {
  struct Case {
    bool compact;
    bool unsorted;
    std::function<void(Builder&)> build;
    char const* hex;
  };

  // The keys go in against their sort order, so the sorted and the unsorted index table must
  // differ. The members stay where they were written, "b" at offset 3 and "a" at offset 6; the
  // sorted table reads 06 03 and the unsorted one 03 06.
  auto twoKeys = [](Builder& b) {
    b.openObject();
    b.add("b", 1);
    b.add("a", 2);
    b.close();
  };
  // The members take one and three bytes. Being unequal, they can't be found by multiplication, so
  // the array needs an index table.
  auto mixedArray = [](Builder& b) {
    b.openArray();
    b.add(1);
    b.add("ab");
    b.close();
  };
  // How to read a fixture, with 06 09 02 31 42 61 62 03 04: head, total byte length 9, two
  // members, the members at offsets 3 and 4, then the table of those offsets. The compact form 13
  // 07 31 42 61 62 02 has no table and keeps the count in its last byte.
  Case const cases[] = {
      {false, false,
       [](Builder& b) {
         b.openArray();
         b.close();
       },
       "01"},
      {false, false,
       [](Builder& b) {
         b.openObject();
         b.close();
       },
       "0a"},
      {true, false,
       [](Builder& b) {
         b.openArray();
         b.close();
       },
       "01"},
      {true, false,
       [](Builder& b) {
         b.openObject();
         b.close();
       },
       "0a"},
      {false, false,
       [](Builder& b) {
         // Equal-sized members need neither count nor table: with a 2-byte header and 1-byte
         // members, length 4 means two of them.
         b.openArray();
         b.add(1);
         b.add(2);
         b.close();
       },
       "02 04 31 32"},
      {false, false, mixedArray, "06 09 02 31 42 61 62 03 04"},
      {true, false, mixedArray, "13 07 31 42 61 62 02"},
      {false, false, twoKeys, "0b 0b 02 41 62 31 41 61 32 06 03"},
      {false, true, twoKeys, "0f 0b 02 41 62 31 41 61 32 03 06"},
      {true, false, twoKeys, "14 09 41 62 31 41 61 32 02"},
      {false, false,
       [](Builder& b) {
         // Unlike an array, an object keeps its count and index table even for a single member.
         b.openObject();
         b.add("a", 1);
         b.close();
       },
       "0b 07 01 41 61 31 03"},
      // A None member right after a short header would read as padding.
      {false, false,
       [](Builder& b) {
         // A None is a zero byte, just like padding. The members therefore start at offset 9,
         // where padding ends in any case: two header bytes, seven of padding and the None give
         // 0x0a bytes.
         b.openArray();
         b.add(Slice::noneSlice());
         b.close();
       },
       "02 0a 00 00 00 00 00 00 00 00"},
      {false, false,
       [](Builder& b) {
         // The same rule with a table: six bytes of padding follow the 3-byte header, and the
         // entries 09 and 0a point at the None and at the String.
         b.openArray();
         b.add(Slice::noneSlice());
         b.add("a");
         b.close();
       },
       "06 0e 02 00 00 00 00 00 00 00 41 61 09 0a"},
      // Tagged members start at their first tag.
      {false, false,
       [](Builder& b) {
         // The table entry 03 points at the 0xee byte and not at the 31 it tags. The first member
         // is thus three bytes long and the second starts at 06.
         b.openArray();
         b.addTag(7);
         b.add(1);
         b.add(true);
         b.close();
       },
       "06 09 02 ee 07 31 1a 03 06"},
      {false, false,
       [](Builder& b) {
         // Offsets count from the start of their own compound. The table entry 03 inside the inner
         // object means three bytes after its 0b head, so a finished compound can be moved as a
         // block without changes.
         b.openArray();
         b.openArray();
         b.close();
         b.openObject();
         b.addKey("x");
         b.openArray();
         b.add(3);
         b.close();
         b.close();
         b.close();
       },
       "06 0f 02 01 0b 09 01 41 78 02 03 33 03 03 04"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hex);
    // Declared before the builder, which gets a pointer to it, so that it is destroyed after the
    // builder.
    Options o = withLayout(c.compact, c.unsorted);
    Builder b(&o);
    c.build(b);
    ASSERT_TRUE(b.isSealed());
    EXPECT_EQ(normHex(c.hex), hexOf(b));
    expectValid(b);
  }
}

TEST(BuilderTest, WidthsGrowWithSize) {
  // Index tables and length fields take the smallest width that fits.
  struct Case {
    std::size_t members;
    std::size_t textLength;
    uint8_t arrayHead;
    uint8_t objectHead;
  };

  // The 1-byte case holds texts of 50 and 51 bytes, 108 bytes as an array with heads, header and
  // table. With 200 and 201 the texts alone pass 255, and three of 30000 pass 65535. In the
  // 300-member case the count alone is too big for one byte.
  Case const cases[] = {
      {2, 50, 0x06, 0x0b},    // fits 255 bytes
      {2, 200, 0x07, 0x0c},   // needs 2-byte fields
      {300, 1, 0x07, 0x0c},   // more entries than one byte counts
      {3, 30000, 0x08, 0x0d}, // needs 4-byte fields
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.members * 1000 + c.textLength);
    Builder a;
    a.openArray();
    Builder o;
    o.openObject();
    for (std::size_t i = 0; i < c.members; ++i) {
      // The length alternates by one so that neighbours differ in size. With equal sizes the array
      // would drop its index table and get a different head from the ones expected here.
      std::string text(c.textLength + (i % 2), static_cast<char>('a' + i % 26));
      a.add(text);
      // The index in front makes the keys distinct, as the texts alone repeat their letters after
      // 26 members.
      o.add(std::to_string(i) + text, i);
    }
    a.close();
    o.close();
    EXPECT_EQ(c.arrayHead, a.data()[0]);
    EXPECT_EQ(c.objectHead, o.data()[0]);
    expectValid(a);
    expectValid(o);
    EXPECT_EQ(c.members, a.slice().length());
    EXPECT_EQ(c.members, o.slice().length());
  }
  // Same-size members need no index table at any width.
  Builder u;
  u.openArray();
  for (int i = 0; i < 100; ++i) {
    u.add(std::string(10, 'z'));
  }
  u.close();
  EXPECT_EQ(0x03, u.data()[0]);
  // Each String takes 11 bytes, so 100 of them and a 3-byte header make 1103. The head 0x03 has a
  // 2-byte length and no count; length() has to get 100 from (1103 - 3) / 11.
  EXPECT_EQ(1103u, u.size());
  expectValid(u);
  EXPECT_EQ(100u, u.slice().length());
}

TEST(BuilderTest, CompactLengthVarintIsShortest) {
  // Around the points where the byte length needs one more 7-bit group, the
  // members must start right after the shortest varint.
  Options o = withLayout(true, false);
  // The varint is part of the length it states. For a short String the total is len + 4 with a
  // 1-byte varint: 123 gives 127 and just fits, while 124 would give 128, needs a second byte and
  // ends up at 129. Long Strings have eight more header bytes: 16370 gives 16383, the last total
  // for two bytes, and 16373 gives 16387 with three.
  for (std::size_t len : {110u, 120u, 121u, 122u, 123u, 124u, 125u, 126u, 127u, 130u, 16360u,
                          16370u, 16373u, 16374u, 16375u, 16376u, 16380u}) {
    SCOPED_TRACE(len);
    Builder b(&o);
    b.openArray();
    b.add(std::string(len, 'q'));
    b.close();
    Slice s = b.slice();
    ValueLength const byteLength = s.byteSize();
    EXPECT_EQ(b.size(), byteLength);
    // One head byte plus the varint. A header with spare room left in it, or a varint padded to
    // more bytes, would move the first member away from here.
    EXPECT_EQ(1 + varintLength(byteLength), s.dataOffset());
    expectValid(b);
    EXPECT_EQ(std::string(len, 'q'), s.getNth(0).copyString());
  }
  // Member counts above 127 take a multi-byte reversed varint.
  Builder b(&o);
  // The count stands at the end and is read backwards, so a count of 200 only comes out right if
  // both of its bytes are in reversed order.
  b.openArray();
  for (int i = 0; i < 200; ++i) {
    b.add(i);
  }
  b.close();
  expectValid(b);
  EXPECT_EQ(200u, b.slice().length());
  EXPECT_EQ(199u, b.slice().getNth(199).getUInt());
}

TEST(BuilderTest, Errors) {
  using E = Exception;

  // Each case runs on its own new builder, and the error must come from the last call in run. An
  // earlier call that threw would end the lambda with its own code.
  struct Case {
    char const* what;
    E::ExceptionType code;
    std::function<void(Builder&)> run;
  };

  // The calls check what the builder is waiting for: a top-level value, a member, a key or the
  // value after a key. The code tells which of these was violated, so similar misuse gives
  // different codes.
  Case const cases[] = {
      {"slice before anything", E::BuilderNotSealed, [](Builder& b) { b.slice(); }},
      {"slice while open", E::BuilderNotSealed,
       [](Builder& b) {
         b.openArray();
         b.slice();
       }},
      {"steal while open", E::BuilderNotSealed,
       [](Builder& b) {
         b.openObject();
         b.steal();
       }},
      {"slice after a lone tag", E::BuilderNotSealed,
       [](Builder& b) {
         // A tag belongs to the value that follows it. On its own it does not complete the top
         // level, and the builder stays unsealed.
         b.addTag(1);
         b.data();
       }},
      {"close nothing", E::BuilderNeedOpenCompound, [](Builder& b) { b.close(); }},
      {"second top-level value", E::BuilderNeedOpenCompound,
       [](Builder& b) {
         b.add(1);
         b.add(2);
       }},
      {"closeArray on object", E::BuilderNeedOpenArray,
       [](Builder& b) {
         b.openObject();
         b.closeArray();
       }},
      {"closeObject on array", E::BuilderNeedOpenObject,
       [](Builder& b) {
         b.openArray();
         b.closeObject();
       }},
      {"key in array", E::BuilderNeedOpenObject,
       [](Builder& b) {
         b.openArray();
         b.addKey("a");
       }},
      {"key at top level", E::BuilderNeedOpenObject, [](Builder& b) { b.addKey("a"); }},
      {"value where key is due", E::BuilderKeyMustBeString,
       [](Builder& b) {
         b.openObject();
         b.add(1);
       }},
      {"string value where key is due", E::BuilderKeyMustBeString,
       [](Builder& b) {
         // A String passed to the one-argument add() is a value and is not taken as a key. Keys
         // come through addKey() or the add() that takes key and value together.
         b.openObject();
         b.add("a");
       }},
      {"array where key is due", E::BuilderKeyMustBeString,
       [](Builder& b) {
         b.openObject();
         b.openArray();
       }},
      {"tag where key is due", E::BuilderKeyMustBeString,
       [](Builder& b) {
         b.openObject();
         b.addTag(3);
       }},
      {"key of wrong type", E::BuilderKeyMustBeString,
       [](Builder& b) {
         b.openObject();
         b.addKey(Slice::nullSlice());
       }},
      {"SmallInt 0 key", E::BuilderKeyMustBeString,
       [](Builder& b) {
         // A SmallInt 0 is refused as a key even though the id 0 is allowed: addKey(uint64_t{0})
         // writes it as 28 00, as the IntegerKeys test shows.
         b.openObject();
         b.addKey(Slice::zeroSlice());
       }},
      {"two keys", E::BuilderKeyAlreadyWritten,
       [](Builder& b) {
         b.openObject();
         b.addKey("a");
         b.addKey("b");
       }},
      {"close after key", E::BuilderNeedSubvalue,
       [](Builder& b) {
         b.openObject();
         b.addKey("a");
         b.close();
       }},
      {"close after tag", E::BuilderNeedSubvalue,
       [](Builder& b) {
         // The pending tag would have no value to belong to, so the array can't be closed here.
         b.openArray();
         b.addTag(3);
         b.close();
       }},
      {"not a custom head", E::BuilderUnexpectedType,
       [](Builder& b) {
         // 0x18 is the head of null and outside the custom range, so this is an error of type. The
         // three cases that follow have a custom head but a byte count that does not match it.
         uint8_t const c[] = {0x18};
         b.addCustom(c, 1);
       }},
      {"custom of wrong size", E::BuilderUnexpectedValue,
       [](Builder& b) {
         uint8_t const c[] = {0xf1, 0x00};
         b.addCustom(c, 2);
       }},
      {"custom with zero length", E::BuilderUnexpectedValue,
       [](Builder& b) {
         uint8_t const c[] = {0xf4, 0x00};
         b.addCustom(c, 2);
       }},
      {"custom length beyond the bytes", E::BuilderUnexpectedValue,
       [](Builder& b) {
         // The length byte announces five payload bytes, but the caller passes only one.
         uint8_t const c[] = {0xf4, 0x05, 0x01};
         b.addCustom(c, 3);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Builder b;
    expectCode(c.code, [&] { c.run(b); });
  }

  Options o;
  o.disallowExternals = true;
  o.disallowTags = true;
  // One builder serves both checks: the refused external must leave nothing behind that changes
  // the error of the refused tag.
  Builder b(&o);
  expectCode(E::BuilderExternalsDisallowed, [&] { b.addExternal(Slice::nullSliceData); });
  expectCode(E::BuilderTagsDisallowed, [&] { b.addTag(1); });
  // Written out by hand because this error has its own text, while expectCode compares with the
  // fixed message of the code.
  try {
    Builder x(nullptr);
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_EQ(E::InternalError, ex.errorCode());
    EXPECT_STREQ("Options cannot be a nullptr", ex.what());
  }
}

TEST(BuilderTest, FailedCallsLeaveTheBuilderUsable) {
  Builder b;
  b.openObject();
  // Each throwing call here sits between calls that succeed, and the final bytes show that none of
  // them left a trace. Here a key is due, so the value is refused and the object still waits for a
  // key.
  EXPECT_THROW(b.add(1), Exception);
  b.addKey("a");
  // The refused "b" must not replace the pending "a", and the close that fails next must not drop
  // it either: the value added after them belongs to "a".
  EXPECT_THROW(b.addKey("b"), Exception);
  EXPECT_THROW(b.close(), Exception);
  b.add(1);
  EXPECT_THROW(b.closeArray(), Exception);
  b.close();
  EXPECT_EQ("0b 07 01 41 61 31 03", hexOf(b));
  // The object is sealed by now, so another value has no place; the bytes must be the same as
  // before the call.
  EXPECT_THROW(b.add(2), Exception);
  EXPECT_EQ("0b 07 01 41 61 31 03", hexOf(b));

  // steal() hands the bytes to the caller and leaves the builder empty, ready for a new top-level
  // value without a clear().
  auto bytes = b.steal();
  EXPECT_EQ(7u, bytes.size());
  EXPECT_TRUE(b.isEmpty());
  b.add("again");
  EXPECT_EQ("again", b.slice().copyString());
}

TEST(BuilderTest, DuplicateKeys) {
  for (bool compact : {false, true}) {
    for (bool unsorted : {false, true}) {
      SCOPED_TRACE(compact * 2 + unsorted);
      Options o = withLayout(compact, unsorted);
      o.checkAttributeUniqueness = true;
      Builder b(&o);
      b.openObject();
      b.add("a", 1);
      b.add("b", 2);
      // The equal keys are not neighbours in insertion order, so comparing each key only with the
      // one before it would miss them.
      b.add("a", 3);
      expectCode(Exception::DuplicateAttributeName, [&] { b.close(); });
      // Two members are tried as well as three, since objects of two can be closed on a separate
      // path.
      Builder two(&o);
      two.openObject();
      two.add("x", 1);
      two.add("x", 2);
      expectCode(Exception::DuplicateAttributeName, [&] { two.close(); });
      // Without the check the duplicate is written as given.
      Options p = withLayout(compact, unsorted);
      Builder d(&p);
      d.openObject();
      d.add("a", 1);
      d.add("a", 2);
      d.close();
      expectValid(d);
      EXPECT_EQ(2u, d.slice().length());
    }
  }
  Options o;
  o.checkAttributeUniqueness = true;
  // Keeping insertion order means that close() needs no texts to sort by, so integer keys work
  // here without a translator.
  o.buildUnsorted = true;
  Builder b(&o);
  b.openObject();
  b.addKey(uint64_t{3});
  b.add(1);
  // The temporary bytes live only to the end of this statement, which is long enough for the
  // addKey call. The duplicate must be found by the value of the id, as the bytes of the two keys
  // differ.
  b.addKey(Slice(fromHex("28 03").data())); // the same id, written the long way
  b.add(2);
  expectCode(Exception::DuplicateAttributeName, [&] { b.close(); });
}

// A builder remembers the sorted order of key sequences it has seen and
// picks the remembered order by a few of the keys. Sequences that differ
// anywhere else (one key changed, one more or less, a duplicate) must still
// be sorted on their own: each object here is built after its neighbours in
// one builder and compared with the same object from a new builder.
TEST(BuilderTest, RememberedKeyOrdersAreExact) {
  for (std::size_t n : {3u, 5u, 9u, 24u, 40u, 64u}) {
    std::vector<std::string> base;
    for (std::size_t i = 0; i < n; ++i) {
      // Lengths 1 to 40 around the 8-byte steps, with shared beginnings.
      std::size_t const len = 1 + (i * 7) % 40;
      // The key is the first len - 1 characters of the long name and one letter: i = 1 gives len 8
      // and "profilef". Lengths repeat after 40 keys, but the letter then moves by 200 % 26 = 18
      // places, so the keys in base stay distinct up to 64.
      std::string k = std::string("profile_background_image_url_https_xyz").substr(0, len - 1);
      k.push_back(static_cast<char>('a' + (i * 5) % 26));
      base.push_back(k);
    }
    std::vector<std::vector<std::string>> variants;
    for (std::size_t p = 0; p < n; ++p) {
      auto changed = base;
      // Only the last character changes and the length stays, so a lookup that goes by length or
      // by the first bytes can't see the difference. 'z' becomes 'A' to stay a letter.
      changed[p].back() = static_cast<char>(changed[p].back() == 'z' ? 'A' : changed[p].back() + 1);
      variants.push_back(changed);
      auto duplicate = base;
      // Takes the key of the next position, wrapping at the end, so that n stays the same while
      // two keys become equal.
      duplicate[p] = base[(p + 1) % n];
      variants.push_back(duplicate);
      auto fewer = base;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(p));
      variants.push_back(fewer);
      auto more = base;
      more.insert(more.begin() + static_cast<std::ptrdiff_t>(p), "optional");
      variants.push_back(more);
    }
    for (bool check : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (check ? " checked" : ""));
      Options o;
      o.checkAttributeUniqueness = check;
      // Clears first, because the previous run on this builder may have ended in a close() that
      // threw. The value of each key is its insertion position, which lets the reader check which
      // key a value came with.
      auto build = [&o](Builder& b, std::vector<std::string> const& keys) {
        b.clear();
        b.openObject();
        for (std::size_t i = 0; i < keys.size(); ++i) {
          b.add(keys[i], static_cast<uint64_t>(i));
        }
        b.close();
      };
      // Builds the keys in a new builder and returns its bytes, or sets duplicate and returns an
      // empty string if close() refused them. A refusal is thus found by trying; with the check
      // off, duplicate stays false for the same keys.
      auto expected = [&](std::vector<std::string> const& keys, bool& duplicate) {
        Builder fresh(&o);
        duplicate = false;
        try {
          build(fresh, keys);
        } catch (Exception const& ex) {
          EXPECT_EQ(Exception::DuplicateAttributeName, ex.errorCode());
          duplicate = true;
          return std::string();
        }
        return hexOf(fresh);
      };
      Builder shared(&o);
      for (auto const& v : variants) {
        // base comes first so that its order can be remembered when v arrives. The second v meets
        // an order stored for v itself, and the last base shows that v did not spoil the earlier
        // one.
        std::vector<std::string> const* const order[] = {&base, &v, &v, &base};
        for (auto const* keys : order) {
          // Set by expected() before it is read.
          bool duplicate;
          std::string const want = expected(*keys, duplicate);
          if (duplicate) {
            expectCode(Exception::DuplicateAttributeName, [&] { build(shared, *keys); });
          } else {
            build(shared, *keys);
            ASSERT_EQ(want, hexOf(shared));
            // The builders of a thread share remembered orders, so the new
            // builder's bytes are checked on their own too: keys in order
            // in the table, each with the value it was added with.
            Slice const s = shared.slice();
            ASSERT_EQ(keys->size(), s.length());
            std::string previous;
            for (std::size_t i = 0; i < keys->size(); ++i) {
              std::string const key = s.getNthKey(i, false).copyString();
              // Less or equal, because equal keys are allowed when the uniqueness check is off.
              EXPECT_TRUE(i == 0 || previous <= key) << previous << " " << key;
              uint64_t const value = s.getNthValue(i).getUInt();
              ASSERT_LT(value, keys->size());
              // The value is the insertion position, so it leads back to the key it was added
              // with. An index table that mixed up two members would fail here even if the keys
              // looked sorted.
              EXPECT_EQ((*keys)[value], key);
              previous = key;
            }
          }
        }
      }
    }
  }
}

// Objects of two members are closed on a path of their own once a builder
// has seen one at the same place and learnt their small header. Each pair
// here is built as members of an array behind a small one of its shape
// (which the general way closes), in every layout and with the uniqueness
// check, and each member must have the bytes of the same object built
// alone: keys put in order at every step of the comparison, members at the
// sizes where the small header stops fitting, keys the path leaves to the
// general one.
TEST(BuilderTest, TwoMemberObjectsRepeatedGiveTheBytesOfOneAlone) {
  // The second value is always an empty array of one byte, so valueSize alone sets the size of the
  // object.
  struct Pair {
    std::string k0, k1;
    std::size_t valueSize; // of the first value, a String
  };

  std::string const long8 = "abcdefgh";
  // Sizes for 236: key 2, String 9 + 236, key 2 and array 1 make 250 bytes, and with a 3-byte
  // header and two table entries 255. For 118 the members take 2 + 119 + 2 + 1 = 124 bytes, and
  // head, length and count bring the compact form to 127.
  Pair const pairs[] = {
      {"b", "a", 1},
      {"a", "b", 1},
      {long8 + "X", long8 + "W", 3}, // equal first 8 bytes
      {long8 + "W", long8 + "X", 3},
      {"ab", "abc", 0}, // one key a prefix of the other
      {"abc", "ab", 0},
      {"", "a", 2},
      {"k", "k", 1},   // equal keys
      {"a", "b", 236}, // 250 bytes of members: the 1-byte table just fits
      {"b", "a", 236},
      {"a", "b", 237}, // one byte more: the table widens
      {"a", "b", 118}, // 124 bytes: the compact 1-byte length just fits
      {"a", "b", 119},
      {std::string(127, 'l'), "a", 1}, // a long String key
      {"areaId", "blockIds", 4},
  };
  for (bool compact : {false, true}) {
    for (bool unsorted : {false, true}) {
      // A compact object has no index table and keeps insertion order anyway, so unsorted has
      // nothing to change.
      if (compact && unsorted) {
        continue;
      }
      for (bool check : {false, true}) {
        Options o = withLayout(compact, unsorted);
        o.checkAttributeUniqueness = check;
        for (Pair const& pair : pairs) {
          SCOPED_TRACE(pair.k0.substr(0, 10) + " " + pair.k1 + " " +
                       std::to_string(pair.valueSize) + (compact ? " compact" : "") +
                       (unsorted ? " unsorted" : "") + (check ? " checked" : ""));
          auto object = [&](Builder& b, std::size_t valueSize) {
            b.openObject();
            b.add(pair.k0, std::string(valueSize, 'v'));
            b.addKey(pair.k1);
            b.openArray();
            b.close();
            b.close();
          };
          // Only with the check on does the pair of equal keys fail; otherwise it is built and
          // compared like the others.
          bool const refused = check && pair.k0 == pair.k1;
          Builder alone(&o);
          Builder many(&o);
          many.openArray();
          if (refused) {
            // Behind two objects that taught the small header.
            expectCode(Exception::DuplicateAttributeName, [&] { object(alone, pair.valueSize); });
            // The refused pair can't teach the builder itself, as its first close() would already
            // throw. Two valid objects of the same shape do it instead.
            for (int i = 0; i < 2; ++i) {
              many.openObject();
              many.add("a", "v");
              many.add("b", 1);
              many.close();
            }
            expectCode(Exception::DuplicateAttributeName, [&] { object(many, pair.valueSize); });
            // Both builders were left in the middle of an object by the throw and are dropped
            // here; the next pair starts with new ones.
            continue;
          }
          object(alone, pair.valueSize);
          // The first member teaches the smallest header; the object after
          // it finds that room whatever its own size.
          object(many, 1);
          for (int i = 0; i < 3; ++i) {
            object(many, pair.valueSize);
          }
          many.close();
          Slice const members = many.slice();
          ASSERT_EQ(4u, members.length());
          // Starts at 1, since member 0 was built with value size 1 and need not match.
          for (std::size_t i = 1; i < 4; ++i) {
            Slice const m = members.getNth(i);
            // Offsets inside an object are relative to its own start, so its bytes do not depend
            // on its place in the array and can be compared with those of the object alone.
            EXPECT_EQ(hexOf(alone), toHexText(m.start(), static_cast<std::size_t>(m.byteSize())))
                << "member " << i;
          }
        }
      }
    }
  }
}

TEST(BuilderTest, HeaderRoomGuessesChangeNoBytes) {
  // Chains of nested objects and arrays whose sizes cross the points where
  // the header grows, at the depth where big compounds pad (0, 1 and past
  // 31) and where they do not. Built one after another into one builder,
  // whose room for each level's header then comes from the chain before,
  // too wide or too narrow, they must give the bytes of a new builder.
  auto build = [](Builder& b, std::size_t depth, std::size_t len) {
    for (std::size_t d = 0; d < depth; ++d) {
      if (d % 2 == 0) {
        b.openObject();
        b.addKey("level");
      } else {
        b.openArray();
        b.add(d);
      }
    }
    b.openArray();
    b.add(std::string(len, 'x'));
    b.add(1);
    b.add(2.5); // members of unequal sizes: an index table
    b.close();
    // Counts down with an unsigned index: the test comes before the decrement, so the body runs
    // for depth - 1 to 0 and not at all for depth 0.
    for (std::size_t d = depth; d-- > 0;) {
      if (d % 2 == 0) {
        // "after" is added last but sorts before "level", so sorted objects need an index table
        // that differs from insertion order.
        b.add("after", 2);
      }
      b.close();
    }
  };
  std::vector<std::size_t> lengths = {0, 20, 240, 260, 4070, 5000, 16380, 70000};
  std::vector<std::size_t> const upward = lengths;
  // Goes up and then back down, so that the room guessed from the previous chain is once too small
  // and once too large. The copy in upward is needed because a vector can't insert a range of its
  // own elements.
  lengths.insert(lengths.end(), upward.rbegin(), upward.rend());
  for (bool compact : {false, true}) {
    for (bool unsorted : {false, true}) {
      if (compact && unsorted) {
        continue;
      }
      Options const o = withLayout(compact, unsorted);
      Builder shared(&o);
      for (std::size_t depth : {0u, 1u, 2u, 3u, 34u}) {
        for (std::size_t len : lengths) {
          SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(len) +
                       (compact    ? " compact"
                        : unsorted ? " unsorted"
                                   : ""));
          Builder fresh(&o);
          build(fresh, depth, len);
          shared.clear();
          build(shared, depth, len);
          ASSERT_EQ(hexOf(fresh), hexOf(shared));
          // Where the members start: behind padding for big compounds at the
          // outer two levels, else right after the smallest header (sizes
          // close to the padding threshold are left out).
          Slice s = shared.slice();
          // Three levels are enough to see both rules: padding at depths 0 and 1 and none from
          // depth 2 on. Byte equality above already covers the deeper ones.
          for (std::size_t d = 0; d <= depth && d < 3; ++d) {
            ValueLength const size = s.byteSize();
            if (compact) {
              EXPECT_EQ(1 + varintLength(size), s.dataOffset()) << "level " << d;
            } else if (size < 4000 || size > 4200) {
              // One head byte plus length and count of the same width: 3 bytes for width 1, 5 for
              // width 2 and 9 for width 4.
              ValueLength const smallest = size <= 0xff ? 3 : size <= 0xffff ? 5 : 9;
              EXPECT_EQ(d < 2 && size > 4200 ? 9 : smallest, s.dataOffset()) << "level " << d;
            }
            if (d < depth) {
              // Follows the chain as build laid it out: by key out of an object, and as the second
              // member out of an array, behind the level number.
              s = d % 2 == 0 ? s.get(std::string_view("level")) : s.getNth(1);
            }
          }
        }
      }
    }
  }
}

TEST(BuilderTest, IntegerKeys) {
  // The first half needs a process without a translator. If another test left one set, the
  // missing-translator error below would not come.
  ASSERT_EQ(nullptr, Options::Defaults.attributeTranslator);
  {
    // One key needs no order; an unsorted or compact object needs no texts.
    Builder b;
    b.openObject();
    b.addKey(uint64_t{0});
    b.add(true);
    b.close();
    // The id 0 is written in the two-byte form 28 00, as a SmallInt 0 is not accepted as a key.
    EXPECT_EQ("0b 07 01 28 00 1a 03", hexOf(b));
    expectValid(b);
    for (bool compact : {false, true}) {
      Options o = withLayout(compact, true);
      Builder u(&o);
      u.openObject();
      u.addKey(uint64_t{2});
      u.add(1);
      u.addKey(uint64_t{1000});
      u.add(2);
      u.close();
      expectValid(u);
    }
    Builder s;
    s.openObject();
    s.addKey(uint64_t{2});
    s.add(1);
    s.addKey("x");
    s.add(2);
    // Sorting needs the text of id 2 to compare it with "x". The error appears at close() and not
    // at addKey(), because only then are the keys put in order.
    expectCode(Exception::NeedAttributeTranslator, [&] { s.close(); });
  }
  AttributeTranslator translator;
  // The ids run against the order of their texts, so sorting by id would give a different table
  // from sorting by text.
  translator.add("zeta", 1);
  translator.add("alpha", 2);
  Options::Defaults.attributeTranslator = &translator;

  // Takes the global pointer back when the test leaves this scope, also when an ASSERT returns
  // early. Declared after translator, it is destroyed first, so the pointer never outlives the
  // object it names.
  struct Restore {
    ~Restore() { Options::Defaults.attributeTranslator = nullptr; }
  } restore;

  Builder b;
  b.openObject();
  b.addKey(uint64_t{1});
  b.add(1);
  b.addKey("beta");
  b.add(2);
  b.addKey(uint64_t{2});
  b.add(3);
  b.close();
  expectValid(b);
  Slice s = b.slice();
  ASSERT_EQ(3u, s.length());
  // The order is by translated text and not by id or insertion: alpha is id 2, beta a String key
  // and zeta id 1.
  EXPECT_EQ("alpha", s.getNthKey(0, true).copyString());
  EXPECT_EQ("beta", s.getNthKey(1, true).copyString());
  EXPECT_EQ("zeta", s.getNthKey(2, true).copyString());
  // A lookup by text also finds a key stored as an integer. Here it leads to id 2, which was added
  // last with the value 3.
  EXPECT_EQ(3, s.get("alpha").getInt());
  EXPECT_EQ(1, s.get("zeta").getInt());

  // A translator is set but does not know id 77, which is a different error from having none.
  Builder unknown;
  unknown.openObject();
  unknown.addKey(uint64_t{77});
  unknown.add(1);
  unknown.addKey("a");
  unknown.add(2);
  expectCode(Exception::CannotTranslateKey, [&] { unknown.close(); });
}

TEST(BuilderTest, DeepNestingWithoutRecursion) {
  // With this many levels, a close() or a reader that called itself once per level would risk
  // running out of stack.
  constexpr int depth = 100000;
  Builder b;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      b.openArray();
    } else {
      b.openObject();
      b.addKey("k");
    }
  }
  b.add(1);
  for (int i = depth - 1; i >= 0; --i) {
    b.close();
  }
  ASSERT_TRUE(b.isSealed());
  // Walk down without recursion.
  Slice s = b.slice();
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(i % 2 == 0, s.isArray());
    s = i % 2 == 0 ? s.getNth(0) : s.get("k");
  }
  EXPECT_EQ(1, s.getInt());
}

// ---- property test ----

namespace {

struct Model {
  // The order matters: Generator casts a random number to Kind. 0 to 10 are the kinds without
  // members, and Array and Object must stay last so that a smaller range leaves them out.
  enum Kind {
    Null,
    Bool,
    Int,
    UInt,
    Double,
    String,
    Binary,
    Date,
    MinKey,
    MaxKey,
    None,
    Array,
    Object
  };

  // kind decides which field counts. Int and Date share i, String and Binary share s, and kinds
  // such as Null or MinKey use none of them.
  Kind kind = Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  // Outermost first, the order in which build() adds them and check() strips them.
  std::vector<uint64_t> tags;
  // Runs parallel to members for an Object, in insertion order, and stays empty for an Array.
  std::vector<std::string> keys;
  std::vector<Model> members;
};

// Draws a whole value tree from one seeded random sequence, so the seed in a failure message is
// enough to build the same tree again.
class Generator {
public:
  explicit Generator(uint32_t seed) : _rng(seed) {}

  Model value(int depth, bool allowNone) {
    Model m;
    // At depth 0 only the eleven kinds without members are left. This ends the recursion, since
    // each nested call passes depth - 1.
    int const kinds = depth > 0 ? 13 : 11;
    int k = pick(kinds);
    // check() takes a None result from get() as a missing key, so a None stored in an object could
    // not be told from that. Arrays are read by position and may hold one.
    if (k == Model::None && !allowNone) {
      k = Model::Null;
    }
    m.kind = static_cast<Model::Kind>(k);
    switch (m.kind) {
    case Model::Bool:
      m.b = pick(2) == 1;
      break;
    case Model::Int:
      // Halving keeps the number within int64_t, and subtracting 1 after the negation makes it
      // negative in every case: 0 and 1 give -1, and the largest gives the minimum of int64_t
      // without overflow.
      m.i = -static_cast<int64_t>(magnitude() >> 1) - 1;
      break;
    case Model::UInt:
      m.u = magnitude();
      break;
    case Model::Double:
      // Numbers of both signs scaled by 2 to the power of -40 to 39. They are finite and never
      // NaN, so check() can compare them exactly.
      m.d = std::ldexp(static_cast<double>(_rng()) - 2e9, pick(80) - 40);
      break;
    case Model::String:
    case Model::Binary:
      m.s = text();
      break;
    case Model::Date:
      m.i = static_cast<int64_t>(_rng()) * 1000 - 2000000000000LL;
      break;
    case Model::Array: {
      int const n = pick(4) == 0 ? pick(300) : pick(6);
      bool const sameSize = pick(3) == 0;
      for (int j = 0; j < n; ++j) {
        if (sameSize) {
          Model c;
          c.kind = Model::Int;
          // -1000 down to -1299 at most: all need two bytes, so the members have equal sizes and
          // the array can do without an index table.
          c.i = -1000 - j;
          m.members.push_back(c);
        } else {
          m.members.push_back(value(depth - 1, true));
        }
      }
      break;
    }
    case Model::Object: {
      if (pick(3) == 0) {
        // Recurring key sequences, as records in an array have. Shapes 1
        // and 2 agree in the first 8 bytes and the length of every key, but
        // sort differently.
        // Long enough for the builder to remember their order.
        static std::vector<std::vector<std::string>> const shapes = {
            {"id", "name", "screen_name", "location", "description", "url", "lang", "verified",
             "following", "notifications"},
            {"profile_background_color", "profile_background_image", "profile_background_tile",
             "id", "k1", "k2", "k3", "k4", "k5"},
            {"profile_background_image", "profile_background_color", "profile_background_tile",
             "id", "k1", "k2", "k3", "k4", "k5"},
            {"b", "a"},
        };
        // The range must match the number of shapes above.
        m.keys = shapes[static_cast<std::size_t>(pick(4))];
        for (std::size_t j = 0; j < m.keys.size(); ++j) {
          m.members.push_back(value(depth - 1, false));
        }
        // Leaves the switch and not the function, so objects with a recurring shape can still get
        // tags below.
        break;
      }
      int const n = pick(4) == 0 ? pick(200) : pick(7);
      for (int j = 0; j < n; ++j) {
        // text() never produces a '#', so the number behind it makes each key of the object
        // distinct. The test runs with the uniqueness check on and would otherwise fail on a
        // chance repeat, such as two empty texts.
        m.keys.push_back(text() + "#" + std::to_string(j));
        m.members.push_back(value(depth - 1, false));
      }
      break;
    }
    default:
      break;
    }
    if (pick(8) == 0) {
      int const nt = 1 + pick(2);
      for (int t = 0; t < nt; ++t) {
        // Tags below 256 use the short form. Setting bit 8 in the others makes them at least 256,
        // so both tag forms occur.
        m.tags.push_back(pick(2) == 0 ? static_cast<uint64_t>(pick(256)) : magnitude() | 256);
      }
    }
    return m;
  }

private:
  // Gives 0 to n - 1, and n must be positive.
  int pick(int n) { return static_cast<int>(_rng() % static_cast<uint32_t>(n)); }

  // Shifting 64 random bits by a random 0 to 63 spreads the results over all byte widths. Without
  // the shift nearly all of them would need the full eight bytes.
  uint64_t magnitude() {
    uint64_t v = (static_cast<uint64_t>(_rng()) << 32) | _rng();
    return v >> pick(64);
  }

  std::string text() {
    // Lengths around the steps of the short-copy code and of the String forms.
    static std::size_t const lengths[] = {0, 1, 3, 4, 7, 8, 16, 17, 32, 33, 64, 65, 126, 127, 300};
    std::size_t const n = pick(5) == 0 ? lengths[pick(15)] : static_cast<std::size_t>(pick(12));
    std::string s;
    for (std::size_t j = 0; j < n; ++j) {
      // About a third of the bytes lie in 0x80 to 0xbf, with no lead byte before them, so these
      // texts are not valid UTF-8. They must still come back byte for byte.
      s.push_back(static_cast<char>(pick(3) == 0 ? 0x80 + pick(0x40) : 'a' + pick(26)));
    }
    return s;
  }

  std::mt19937 _rng;
};

// Adds the tags before the value, as the builder expects, and the object members in the order of
// keys. The order of calls thus depends only on the model, so building twice gives the same bytes.
void build(Builder& b, Model const& m) {
  // Recursion is fine here: the generator bounds the depth.
  for (uint64_t t : m.tags) {
    b.addTag(t);
  }
  switch (m.kind) {
  case Model::Null:
    b.addNull();
    break;
  case Model::Bool:
    b.add(m.b);
    break;
  case Model::Int:
    b.add(m.i);
    break;
  case Model::UInt:
    b.add(m.u);
    break;
  case Model::Double:
    b.add(m.d);
    break;
  case Model::String:
    b.add(m.s);
    break;
  case Model::Binary:
    b.addBinary(reinterpret_cast<uint8_t const*>(m.s.data()), m.s.size());
    break;
  case Model::Date:
    b.addUTCDate(m.i);
    break;
  case Model::MinKey:
    b.addMinKey();
    break;
  case Model::MaxKey:
    b.addMaxKey();
    break;
  case Model::None:
    b.add(Slice::noneSlice());
    break;
  case Model::Array:
    b.openArray();
    for (auto const& c : m.members) {
      build(b, c);
    }
    b.closeArray();
    break;
  case Model::Object:
    b.openObject();
    for (std::size_t j = 0; j < m.members.size(); ++j) {
      b.addKey(m.keys[j]);
      build(b, m.members[j]);
    }
    b.closeObject();
    break;
  }
}

// Walks slice and model together and stops at the first difference. An ASSERT here leaves only the
// current call, and the callers above it go on, so the test has to ask for fatal failures after
// the outermost call.
void check(Slice s, Model const& m, Options const& o) {
  for (uint64_t t : m.tags) {
    ASSERT_TRUE(s.isTagged());
    ASSERT_EQ(t, s.getFirstTag());
    // Steps over one tag: 0xee has one byte behind its head, 0xef has eight.
    s = Slice(s.start() + (s.head() == 0xee ? 2 : 9));
  }
  ASSERT_FALSE(s.isTagged());
  switch (m.kind) {
  case Model::Null:
    ASSERT_TRUE(s.isNull());
    break;
  case Model::Bool:
    ASSERT_EQ(m.b, s.getBool());
    break;
  case Model::Int:
    ASSERT_EQ(m.i, s.getInt());
    break;
  case Model::UInt:
    ASSERT_EQ(m.u, s.getUInt());
    break;
  case Model::Double:
    ASSERT_EQ(m.d, s.getDouble());
    break;
  case Model::String:
    ASSERT_EQ(m.s, s.copyString());
    break;
  case Model::Binary: {
    ValueLength len = 0;
    uint8_t const* p = s.getBinary(len);
    ASSERT_EQ(m.s, std::string(reinterpret_cast<char const*>(p), len));
    break;
  }
  case Model::Date:
    ASSERT_EQ(m.i, s.getUTCDate());
    break;
  case Model::MinKey:
    ASSERT_TRUE(s.isMinKey());
    break;
  case Model::MaxKey:
    ASSERT_TRUE(s.isMaxKey());
    break;
  case Model::None:
    ASSERT_TRUE(s.isNone());
    break;
  case Model::Array: {
    ASSERT_TRUE(s.isArray());
    ASSERT_EQ(m.members.size(), s.length());
    // Empty arrays are left out because they are the single byte 01 in the compact layout too.
    if (o.buildCompact && !m.members.empty()) {
      ASSERT_EQ(0x13, s.head());
    }
    ArrayIterator it(s);
    for (std::size_t j = 0; j < m.members.size(); ++j, it.next()) {
      ASSERT_TRUE(it.valid());
      // The iterator steps from member to member while getNth() finds a position directly. Both
      // must arrive at the same address.
      ASSERT_EQ(it.value().start(), s.getNth(j).start());
      check(it.value(), m.members[j], o);
    }
    ASSERT_FALSE(it.valid());
    break;
  }
  case Model::Object: {
    ASSERT_TRUE(s.isObject());
    std::size_t const n = m.members.size();
    ASSERT_EQ(n, s.length());
    // An empty object is the single byte 0a in every layout, so its head says nothing about
    // compact or sorted.
    if (n != 0) {
      ASSERT_EQ(o.buildCompact, s.head() == 0x14);
      ASSERT_EQ(!o.buildCompact && !o.buildUnsorted, s.isSorted());
    }
    for (std::size_t j = 0; j < n; ++j) {
      Slice v = s.get(m.keys[j]);
      ASSERT_FALSE(v.isNone()) << m.keys[j];
      check(v, m.members[j], o);
    }
    // Storage order is insertion order; index order is sorted when asked.
    ObjectIterator seq(s, true);
    for (std::size_t j = 0; j < n; ++j, seq.next()) {
      ASSERT_EQ(m.keys[j], seq.key().copyString());
    }
    if (s.isSorted()) {
      for (std::size_t j = 1; j < n; ++j) {
        // Strictly less, since the generated keys of one object are distinct.
        ASSERT_LT(s.getNthKey(j - 1, false).compareString(s.getNthKey(j, false).stringView()), 0);
      }
    }
    break;
  }
  }
}

} // namespace

TEST(BuilderTest, RandomValuesInEveryLayoutValidateAndReadBack) {
  struct Layout {
    bool compact;
    bool unsorted;
  };

  Layout const layouts[] = {{false, false}, {false, true}, {true, false}};
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    Generator g(seed);
    Model m = g.value(4, true);
    if (seed % 10 == 0) {
      // Deeply nested compounds take another header strategy.
      for (int level = 0; level < 40; ++level) {
        // Each round wraps the tree so far in one more array or object, which puts the random
        // value 40 levels deep.
        Model outer;
        outer.kind = level % 2 == 0 ? Model::Array : Model::Object;
        if (outer.kind == Model::Object) {
          outer.keys.push_back("k");
        }
        outer.members.push_back(std::move(m));
        // On every third level a 5000-byte text makes the compound large, so big sizes occur at
        // many depths and not only outside.
        if (level % 3 == 0) {
          // Same-size siblings keep the array without index table.
          Model big;
          big.kind = Model::String;
          big.s.assign(5000, 'w');
          if (outer.kind == Model::Object) {
            outer.keys.push_back("big");
          }
          outer.members.push_back(big);
        }
        m = std::move(outer);
      }
    }
    for (auto const& l : layouts) {
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << " compact " << l.compact << " unsorted " << l.unsorted);
      Options o = withLayout(l.compact, l.unsorted);
      // The generated keys are distinct, so the check must pass; a DuplicateAttributeName here
      // would be a false alarm.
      o.checkAttributeUniqueness = true;
      Builder b(&o);
      build(b, m);
      ASSERT_TRUE(b.isSealed());
      Validator v(&o);
      ASSERT_NO_THROW(v.validate(b.data(), b.size(), false)) << hexOf(b).substr(0, 300);
      check(b.slice(), m, o);
      // An ASSERT that fails inside check() does not end this test function. Without this test the
      // loop would go on through the remaining seeds.
      if (testing::Test::HasFatalFailure()) {
        return;
      }
      // The same builder, cleared, gives the same bytes again.
      std::string const first = b.toByteString();
      b.clear();
      build(b, m);
      ASSERT_EQ(first, b.toByteString());
    }
  }
}
