// Bytes that the validator accepts under the default options, with only
// Externals barred (they point outside the input), are read completely: both
// iterators, every positional access, every key lookup, the contents of every
// tag, both hashes (compared with those of a copy built afresh in each
// layout), the JSON writer in several option sets, the hex dump, the display
// string and the stream summary; then the builder copies it and lays out its
// members afresh, and what it makes must validate again. Readers trust
// validated input, so any crash or read outside the input here is a check the
// validator is missing. Only Exception may be thrown; anything else escapes
// and ends the run.

#include "FuzzCommon.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Builder.h"
#include "tulvex/CustomTypeHandler.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/HexDump.h"
#include "tulvex/Iterator.h"
#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace brenmoor::tulvex;

namespace {

uint8_t const* gStart = nullptr;
std::size_t gSize = 0;

[[noreturn]] void fail(char const* what) {
  tulvex_fuzz::failWithInput(what, gStart, gSize);
}

// Every slice a reader hands out must lie inside the input.
void checkInside(Slice s) {
  uint8_t const* p = s.start();
  if (p < gStart || p >= gStart + gSize) {
    fail("reader returned a slice outside the input");
  }
}

// Writes each Custom value as the hex text of its bytes, so that the writer
// gets past Custom values and their sizes are exercised too.
class HexCustomHandler final : public CustomTypeHandler {
public:
  void dump(Slice const& value, Dumper* dumper, Slice const&) override {
    std::string text;
    uint8_t const* p = value.start();
    ValueLength const n = value.byteSize();
    for (ValueLength i = 0; i < n; ++i) {
      HexDump::appendHex(text, p[i]);
    }
    dumper->appendString(text);
  }
};

struct Setup {
  AttributeTranslator translator;
  HexCustomHandler handler;
  Options validateOptions;
  Options allOn;
  Options allOnStorageOrder;
  Options typeNames;
  Options layouts[3];

  Setup() {
    // Ids 0..9 and some wider ones, so translated keys and lookups through
    // them are exercised; other ids stay unknown on purpose.
    static char const* const names[] = {"zero", "one", "two",   "three", "four",
                                        "five", "six", "seven", "eight", "nine"};
    for (uint64_t i = 0; i < 10; ++i) {
      translator.add(names[i], i);
    }
    translator.add("a", 10);
    translator.add("_key", 127);
    translator.add("b", 255);
    translator.add("id", 256);
    translator.add("", 65535);
    translator.add("long key that is longer than the others", 1ULL << 32);
    translator.add("max", ~0ULL);
    Options::Defaults.attributeTranslator = &translator;

    validateOptions = Options::Defaults;
    validateOptions.disallowExternals = true;

    allOn = Options::Defaults;
    allOn.unsupportedTypeHandling = Options::WriteTypeName;
    allOn.customTypeHandler = &handler;
    allOn.indentedOutput = true;
    allOn.spacedSingleLine = true;
    allOn.escapeSlash = true;
    allOn.escapeNonAscii = true;
    allOn.membersInIndexOrder = true;
    allOn.nonFiniteAsString = true;
    allOn.binaryAsHexString = true;
    allOn.datesAsInteger = true;
    allOn.writeTagNumbers = true;

    allOnStorageOrder = allOn;
    allOnStorageOrder.membersInIndexOrder = false;
    allOnStorageOrder.indentedOutput = false;

    for (Options& o : layouts) {
      o = Options::Defaults;
    }
    layouts[1].buildCompact = true;
    layouts[2].buildUnsorted = true;

    typeNames = Options::Defaults;
    typeNames.unsupportedTypeHandling = Options::WriteTypeName;
    typeNames.spacedSingleLine = true;
  }
};

Setup* gSetup = nullptr;

// Runs `f`, accepting Exception (and only Exception) as its outcome.
template <typename F> bool attempt(F&& f) {
  try {
    f();
    return true;
  } catch (Exception const&) {
    return false;
  }
}

void readScalar(Slice s) {
  attempt([&] { (void)s.byteSize(); });
  attempt([&] { (void)s.typeName(); });
  attempt([&] { (void)s.hexType(); });
  (void)s.getFirstTag();
  if (!s.isTagged() && s.skipTags().start() != s.start()) {
    fail("skipTags moved on a value without tags");
  }
  switch (s.type()) {
  case ValueType::Bool:
    attempt([&] { (void)s.getBool(); });
    break;
  case ValueType::Double:
    attempt([&] { (void)s.getDouble(); });
    attempt([&] { (void)s.getNumber<double>(); });
    break;
  case ValueType::Int:
  case ValueType::UInt:
  case ValueType::SmallInt:
    attempt([&] { (void)s.getInt(); });
    attempt([&] { (void)s.getUInt(); });
    attempt([&] { (void)s.getSmallInt(); });
    attempt([&] { (void)s.getNumber<double>(); });
    (void)s.getIntUnchecked();
    (void)s.getUIntUnchecked();
    (void)s.getSmallIntUnchecked();
    break;
  case ValueType::UTCDate:
    attempt([&] { (void)s.getUTCDate(); });
    break;
  case ValueType::String:
    attempt([&] {
      ValueLength n = 0;
      char const* p = s.getString(n);
      if (n != 0 && (reinterpret_cast<uint8_t const*>(p) < gStart ||
                     reinterpret_cast<uint8_t const*>(p) + n > gStart + gSize)) {
        fail("String text outside the input");
      }
      std::string const copy = s.copyString();
      if (copy.size() != n || s.stringView().size() != n || s.getStringLength() != n) {
        fail("String readers disagree on the length");
      }
      (void)s.compareString(StringRef("m"));
      (void)s.isEqualString(StringRef(copy));
    });
    break;
  case ValueType::Binary:
    attempt([&] {
      ValueLength n = 0;
      uint8_t const* p = s.getBinary(n);
      if (n != 0 && (p < gStart || p + n > gStart + gSize)) {
        fail("Binary data outside the input");
      }
    });
    break;
  default:
    break;
  }
}

void walk(Slice s, int depth);

void walkArray(Slice s, int depth) {
  ValueLength n = 0;
  if (!attempt([&] { n = s.length(); })) {
    return;
  }
  ValueLength seen = 0;
  bool const completed = attempt([&] {
    for (ArrayIterator it(s); it.valid(); it.next()) {
      Slice const member = it.value();
      checkInside(member);
      Slice nth;
      if (attempt([&] { nth = s.getNth(it.index()); }) && nth.start() != member.start()) {
        fail("getNth and the array iterator disagree");
      }
      walk(member, depth + 1);
      ++seen;
    }
  });
  if (completed && seen != n) {
    fail("array iterator visited another number of members than length()");
  }
  // One past the end is refused, not read.
  attempt([&] { (void)s.getNth(n); });
}

void walkObject(Slice s, int depth) {
  ValueLength n = 0;
  if (!attempt([&] { n = s.length(); })) {
    return;
  }
  // Storage order: every key and value.
  attempt([&] {
    for (ObjectIterator it(s, true); it.valid(); it.next()) {
      Slice const key = it.key(false);
      checkInside(key);
      Slice const value = it.value();
      checkInside(value);
      walk(key, depth + 1);
      walk(value, depth + 1);
      attempt([&] { (void)it.key(true); });
    }
  });
  // Index order, positional access and lookup of every key met. The
  // validator leaves the order of a sorted index table unchecked, and binary
  // search relies on it, so a sorted table must find every key only when its
  // keys are in fact in order (checked here on the texts, which compare as
  // unsigned bytes, shorter first).
  std::vector<std::string> keys;
  attempt([&] {
    for (ObjectIterator it(s, false); it.valid(); it.next()) {
      Slice const key = it.key(false);
      checkInside(key);
      checkInside(it.value());
      ValueLength const i = it.index();
      attempt([&] {
        if (s.getNth(i).start() != key.start()) {
          fail("getNth and the object iterator disagree");
        }
      });
      attempt([&] { checkInside(s.getNthKey(i, false)); });
      attempt([&] { (void)s.getNthKey(i, true); });
      attempt([&] { checkInside(s.getNthValue(i)); });
      attempt([&] {
        Slice const text = key.makeKey();
        keys.push_back(text.copyString());
      });
    }
  });
  // (Fewer than four entries are scanned, whatever their order.)
  bool lookupMustFind = true;
  if (s.isSorted() && n >= 4) {
    lookupMustFind = keys.size() == n;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      lookupMustFind = lookupMustFind && !(keys[i] < keys[i - 1]);
    }
  }
  for (std::string const& k : keys) {
    attempt([&] {
      Slice const found = s.get(k);
      // A stored value may itself be None (head 0x00); "missing" is the
      // None slice over the shared constant.
      if (found.start() == Slice::noneSliceData) {
        if (lookupMustFind) {
          fail("a key met by iteration is not found by get()");
        }
      } else {
        checkInside(found);
      }
    });
    attempt([&] { (void)s.hasKey(k); });
  }
  attempt([&] { (void)s.get("no such key, surely"); });
  attempt([&] { (void)s.get(""); });
  attempt([&] { (void)s.getNth(n); });
}

void walk(Slice s, int depth) {
  checkInside(s);
  readScalar(s);
  if (s.isTagged()) {
    walk(s.skipTags(), depth);
  } else if (s.isArray()) {
    walkArray(s, depth);
  } else if (s.isObject()) {
    walkObject(s, depth);
  }
}

void writeAll(Slice s) {
  Setup const& setup = *gSetup;
  Options const* const optionSets[] = {&Options::Defaults, &setup.typeNames, &setup.allOn,
                                       &setup.allOnStorageOrder};
  for (Options const* o : optionSets) {
    attempt([&] { (void)Dumper::toString(s, o); });
    attempt([&] { (void)s.toJson(o); });
    attempt([&] { (void)s.toString(o); });
  }
  attempt([&] {
    std::string text;
    StringSink sink(&text);
    Dumper dumper(&sink, &setup.allOn);
    dumper.dump(s);
    dumper.dump(s); // a second document through the same writer
  });
  attempt([&] { (void)s.toHex(); });
  attempt([&] { (void)HexDump(s, 7, ", ", "").toString(); });
  attempt([&] {
    std::ostringstream out;
    out << s << HexDump(s);
  });
}

void mustValidate(Builder const& b, char const* what) {
  try {
    Validator validator(&gSetup->validateOptions);
    validator.validate(b.data(), b.size(), false);
  } catch (Exception const& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.what());
    fail("the Builder made a value that the validator refuses");
  }
}

// Builds `s` afresh in the builder's layout, compound by compound, and says
// whether the copy must hash as `s` does: hashing takes keys by their bytes,
// and the builder writes a short text in the long string form's place.
bool rebuildEveryLevel(Builder& b, Slice s) {
  bool same = true;
  if (s.isArray()) {
    b.openArray();
    for (ArrayIterator it(s); it.valid(); it.next()) {
      same = rebuildEveryLevel(b, it.value()) && same;
    }
    b.close();
  } else if (s.isObject()) {
    b.openObject();
    for (ObjectIterator it(s, true); it.valid(); it.next()) {
      Slice const key = it.key(false);
      same = same && !(key.head() == 0xbf && key.getStringLength() < 127);
      b.addKey(key);
      same = rebuildEveryLevel(b, it.value()) && same;
    }
    b.close();
  } else {
    b.add(s);
  }
  return same;
}

// Both hashes of `s` against those of copies in every layout, which share no
// compound headers or index tables with it.
void compareHashes(Slice s) {
  uint64_t hash = 0;
  uint32_t hash32 = 0;
  if (!attempt([&] {
        hash = s.normalizedHash();
        hash32 = s.normalizedHash32(0xdeadbeefU);
      })) {
    return;
  }
  for (Options const& o : gSetup->layouts) {
    attempt([&] {
      Builder b(&o);
      if (rebuildEveryLevel(b, s) && (b.slice().normalizedHash() != hash ||
                                      b.slice().normalizedHash32(0xdeadbeefU) != hash32)) {
        fail("a copy in another layout hashes differently");
      }
    });
  }
}

bool sameBytes(Slice a, Slice b) {
  ValueLength const n = a.byteSize();
  return n == b.byteSize() && std::memcmp(a.start(), b.start(), static_cast<std::size_t>(n)) == 0;
}

// The builder copies validated values into new arrays and objects, and lays
// out the members of an array or object afresh; what it makes must validate
// and hold the same members.
void rebuild(Slice s) {
  for (Options const& o : gSetup->layouts) {
    attempt([&] {
      Builder b(&o);
      b.openArray();
      b.add(s);
      b.add(Slice::nullSlice());
      b.add(s);
      b.close();
      mustValidate(b, "array around the input");
      if (!sameBytes(b.slice().getNth(0), s) || !sameBytes(b.slice().getNth(2), s)) {
        fail("the Builder changed a copied value");
      }
    });
    attempt([&] {
      Builder b(&o);
      b.openObject();
      b.add("k", s);
      b.add("a", s);
      b.close();
      mustValidate(b, "object around the input");
      if (!sameBytes(b.slice().get("k"), s) || !sameBytes(b.slice().get("a"), s)) {
        fail("the Builder changed a copied value");
      }
    });
    if (s.isArray()) {
      attempt([&] {
        Builder b(&o);
        b.openArray();
        for (ArrayIterator it(s); it.valid(); it.next()) {
          b.add(it.value());
        }
        b.close();
        mustValidate(b, "array laid out afresh");
        ArrayIterator mine(s);
        ArrayIterator theirs(b.slice());
        if (mine.size() != theirs.size()) {
          fail("an array laid out afresh has another number of members");
        }
        for (; mine.valid(); mine.next(), theirs.next()) {
          if (!sameBytes(mine.value(), theirs.value())) {
            fail("an array laid out afresh holds other members");
          }
        }
      });
    } else if (s.isObject()) {
      attempt([&] {
        Builder b(&o);
        b.openObject();
        for (ObjectIterator it(s, true); it.valid(); it.next()) {
          b.addKey(it.key(false));
          b.add(it.value());
        }
        b.close();
        mustValidate(b, "object laid out afresh");
        if (b.slice().length() != s.length()) {
          fail("an object laid out afresh has another number of members");
        }
      });
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  static Setup setup;
  gSetup = &setup;
  tulvex_fuzz::ExactBuffer const input(data, size);
  gStart = input.data();
  gSize = input.size();

  try {
    Validator validator(&setup.validateOptions);
    validator.validate(input.data(), input.size(), false);
  } catch (Exception const&) {
    return 0;
  }

  Slice const s(input.data());
  if (s.byteSize() != size) {
    fail("the validator accepted a value that does not fill the input");
  }
  walk(s, 0);
  compareHashes(s);
  attempt([&] { (void)s.normalizedHash(12345); });
  attempt([&] { (void)s.normalizedHash32(0); });
  attempt([&] { (void)s.normalizedHash32(0xdeadbeefU); });
  writeAll(s);
  rebuild(s);
  return 0;
}
