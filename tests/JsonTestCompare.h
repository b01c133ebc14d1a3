#pragma once

// Structural comparison of parsed JSON documents and built values, for the
// JSON import and round-trip tests. Numbers compare by value: integers
// exactly, anything involving a double as doubles.

#include "TestUtil.h"
#include "tulvex/Iterator.h"
#include "tulvex/Slice.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sstream>
#include <string>
#include <vector>

// The JSON parser's inlined tape access trips a false null-pointer warning
// in the functions below (the tape is never null after a successful parse).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"

namespace tulvex_json_test {

namespace tx = brenmoor::tulvex;

/// The JSON documents of the corpus (see tulvex_test::corpusPaths).
inline std::vector<std::string> corpusJsonFiles() {
  return tulvex_test::corpusJsonFiles();
}

inline std::string readWholeFile(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Number {
  bool isDouble = false;
  bool negative = false;
  uint64_t magnitude = 0; // integers: |value|
  double d = 0;
};

inline bool numberOf(simdjson::dom::element e, Number& n) {
  switch (e.type()) {
  case simdjson::dom::element_type::INT64: {
    int64_t const v = e.get_int64().value_unsafe();
    n.negative = v < 0;
    n.magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    n.d = static_cast<double>(v);
    return true;
  }
  case simdjson::dom::element_type::UINT64:
    n.magnitude = e.get_uint64().value_unsafe();
    n.d = static_cast<double>(n.magnitude);
    return true;
  case simdjson::dom::element_type::DOUBLE:
    n.isDouble = true;
    n.d = e.get_double().value_unsafe();
    return true;
  default:
    return false;
  }
}

inline bool numberOf(tx::Slice s, Number& n) {
  if (s.isDouble()) {
    n.isDouble = true;
    n.d = s.getDouble();
    return true;
  }
  if (s.isUInt()) {
    n.magnitude = s.getUInt();
    n.d = static_cast<double>(n.magnitude);
    return true;
  }
  if (s.isInt() || s.isSmallInt()) {
    int64_t const v = s.getInt();
    n.negative = v < 0;
    n.magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    n.d = static_cast<double>(v);
    return true;
  }
  return false;
}

inline void expectSameNumber(Number const& a, Number const& b, std::string const& path) {
  if (!a.isDouble && !b.isDouble) {
    EXPECT_TRUE(a.magnitude == b.magnitude && (a.negative == b.negative || a.magnitude == 0))
        << path;
  } else {
    EXPECT_EQ(a.d, b.d) << path;
  }
}

/// Two parsed documents hold the same data. With `ordered`, object members
/// must also come in the same order.
inline void expectSameJson(simdjson::dom::element a, simdjson::dom::element b, bool ordered,
                           std::string const& path = "$") {
  using T = simdjson::dom::element_type;
  Number na, nb;
  if (numberOf(a, na)) {
    ASSERT_TRUE(numberOf(b, nb)) << path;
    expectSameNumber(na, nb, path);
    return;
  }
  ASSERT_EQ(a.type(), b.type()) << path;
  switch (a.type()) {
  case T::STRING:
    EXPECT_EQ(a.get_string().value_unsafe(), b.get_string().value_unsafe()) << path;
    return;
  case T::BOOL:
    EXPECT_EQ(a.get_bool().value_unsafe(), b.get_bool().value_unsafe()) << path;
    return;
  case T::NULL_VALUE:
    return;
  case T::ARRAY: {
    simdjson::dom::array const x = a.get_array().value_unsafe();
    simdjson::dom::array const y = b.get_array().value_unsafe();
    ASSERT_EQ(x.size(), y.size()) << path;
    auto yi = y.begin();
    std::size_t i = 0;
    for (simdjson::dom::element m : x) {
      expectSameJson(m, *yi, ordered, path + "[" + std::to_string(i++) + "]");
      ++yi;
    }
    return;
  }
  case T::OBJECT: {
    simdjson::dom::object const x = a.get_object().value_unsafe();
    simdjson::dom::object const y = b.get_object().value_unsafe();
    ASSERT_EQ(x.size(), y.size()) << path;
    auto yi = y.begin();
    for (simdjson::dom::key_value_pair field : x) {
      std::string const sub = path + "." + std::string(field.key);
      if (ordered) {
        ASSERT_EQ(field.key, yi.key()) << sub;
        expectSameJson(field.value, yi.value(), ordered, sub);
        ++yi;
      } else {
        simdjson::dom::element other;
        ASSERT_EQ(simdjson::SUCCESS, y.at_key(field.key).get(other)) << sub;
        expectSameJson(field.value, other, ordered, sub);
      }
    }
    return;
  }
  default:
    FAIL() << path;
  }
}

/// A built value holds the data of a parsed document; object members come in
/// document order in storage order (sequential iteration).
inline void expectSliceMatches(simdjson::dom::element e, tx::Slice s,
                               std::string const& path = "$") {
  using T = simdjson::dom::element_type;
  Number ne, ns;
  if (numberOf(e, ne)) {
    ASSERT_TRUE(numberOf(s, ns)) << path << " " << s.typeName();
    // Integers that fit 64 bits stay integers.
    EXPECT_EQ(ne.isDouble, ns.isDouble) << path;
    expectSameNumber(ne, ns, path);
    return;
  }
  switch (e.type()) {
  case T::STRING:
    ASSERT_TRUE(s.isString()) << path;
    EXPECT_EQ(e.get_string().value_unsafe(), s.stringView()) << path;
    return;
  case T::BOOL:
    ASSERT_TRUE(s.isBool()) << path;
    EXPECT_EQ(e.get_bool().value_unsafe(), s.getBool()) << path;
    return;
  case T::NULL_VALUE:
    EXPECT_TRUE(s.isNull()) << path;
    return;
  case T::ARRAY: {
    ASSERT_TRUE(s.isArray()) << path;
    simdjson::dom::array const a = e.get_array().value_unsafe();
    ASSERT_EQ(a.size(), s.length()) << path;
    tx::ArrayIterator it(s);
    std::size_t i = 0;
    for (simdjson::dom::element m : a) {
      expectSliceMatches(m, it.value(), path + "[" + std::to_string(i++) + "]");
      it.next();
    }
    return;
  }
  case T::OBJECT: {
    ASSERT_TRUE(s.isObject()) << path;
    simdjson::dom::object const o = e.get_object().value_unsafe();
    ASSERT_EQ(o.size(), s.length()) << path;
    tx::ObjectIterator it(s, true);
    for (simdjson::dom::key_value_pair field : o) {
      std::string const sub = path + "." + std::string(field.key);
      ASSERT_EQ(field.key, it.key().stringView()) << sub;
      expectSliceMatches(field.value, it.value(), sub);
      // Lookup must find the same member (first of equal keys aside).
      EXPECT_FALSE(s.get(field.key).isNone()) << sub;
      it.next();
    }
    return;
  }
  default:
    FAIL() << path;
  }
}

} // namespace tulvex_json_test

#pragma GCC diagnostic pop
