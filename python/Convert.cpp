#include "Convert.h"

#include "../src/Format.h"
#include "tulvex/Builder.h"
#include "tulvex/Exception.h"
#include "tulvex/tulvex-common.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <datetime.h>
#include <new>
#include <string_view>
#include <vector>

namespace brenmoor::tulvex::python {

namespace {

constexpr int64_t MillisecondsPerDay = 86400000;
constexpr int64_t MicrosecondsPerDay = 86400000000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back; eras of 400 years keep the arithmetic exact for any year.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  int64_t const era = (y >= 0 ? y : y - 399) / 400;
  auto const yoe = static_cast<unsigned>(y - era * 400);
  unsigned const doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
  auto const doe = static_cast<unsigned>(z - era * 146097);
  unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned const mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

PyObject* dateToPython(int64_t ms) {
  int64_t days = ms / MillisecondsPerDay;
  int64_t rest = ms % MillisecondsPerDay;
  if (rest < 0) {
    rest += MillisecondsPerDay;
    --days;
  }
  int64_t year;
  unsigned month;
  unsigned day;
  civilFromDays(days, year, month, day);
  if (year < 1 || year > 9999) {
    PyErr_Format(PyExc_ValueError,
                 "utc-date of %lld ms lies outside the years 1 to 9999 of datetime",
                 static_cast<long long>(ms));
    return nullptr;
  }
  auto const r = static_cast<int>(rest);
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), r / 3600000,
      r / 60000 % 60, r / 1000 % 60, r % 1000 * 1000, PyDateTime_TimeZone_UTC,
      PyDateTimeAPI->DateTimeType);
}

// The datetime accessors are C macros with casts in them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"

struct DateFields {
  int year, month, day, hour, minute, second, microsecond;
  PyObject* tzinfo;
};

DateFields dateFields(PyObject* value) noexcept {
  return DateFields{PyDateTime_GET_YEAR(value),
                    PyDateTime_GET_MONTH(value),
                    PyDateTime_GET_DAY(value),
                    PyDateTime_DATE_GET_HOUR(value),
                    PyDateTime_DATE_GET_MINUTE(value),
                    PyDateTime_DATE_GET_SECOND(value),
                    PyDateTime_DATE_GET_MICROSECOND(value),
                    PyDateTime_DATE_GET_TZINFO(value)};
}

int64_t deltaMicroseconds(PyObject* delta) noexcept {
  return PyDateTime_DELTA_GET_DAYS(delta) * MicrosecondsPerDay +
         int64_t{PyDateTime_DELTA_GET_SECONDS(delta)} * 1000000 +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

#pragma GCC diagnostic pop

/// Milliseconds since the epoch of an aware datetime, rounded down.
bool dateFromPython(PyObject* value, int64_t& ms) {
  DateFields const f = dateFields(value);
  PyObject* tz = f.tzinfo;
  if (tz == Py_None) {
    PyErr_SetString(PyExc_ValueError, "a naive datetime has no UTC time; give it a tzinfo");
    return false;
  }
  int64_t const local =
      (daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
       f.hour * 3600 + f.minute * 60 + f.second) *
          1000000 +
      f.microsecond;
  int64_t offset = 0;
  if (tz != PyDateTime_TimeZone_UTC) {
    // A tzinfo's utcoffset is Python code; the caller holds `value` meanwhile.
    PyObject* delta = PyObject_CallMethod(value, "utcoffset", nullptr);
    if (delta == nullptr) {
      return false;
    }
    bool const known = PyDelta_Check(delta);
    if (known) {
      offset = deltaMicroseconds(delta);
    }
    Py_DECREF(delta);
    if (!known) {
      PyErr_SetString(PyExc_ValueError, "a naive datetime has no UTC time; give it a tzinfo");
      return false;
    }
  }
  int64_t const us = local - offset;
  ms = us / 1000 - (us % 1000 < 0 ? 1 : 0);
  return true;
}

bool isAscii(uint8_t const* p, std::size_t n) noexcept {
  uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    bits |= w;
  }
  for (; i < n; ++i) {
    bits |= p[i];
  }
  return (bits & 0x8080808080808080ULL) == 0;
}

PyObject* newString(uint8_t const* p, std::size_t n) {
  if (isAscii(p, n)) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s != nullptr && n != 0) {
      std::memcpy(PyUnicode_1BYTE_DATA(s), p, n);
    }
    return s;
  }
  return PyUnicode_DecodeUTF8(reinterpret_cast<char const*>(p), static_cast<Py_ssize_t>(n),
                              "strict");
}

/// Object keys repeat across the records of a document and across documents,
/// so short ASCII keys are kept in a direct-mapped cache: a hit costs a
/// compare instead of a new str, and the str arrives with its hash computed,
/// which makes the dict insert cheaper too. Only used under the GIL.
class KeyCache {
public:
  /// New reference to the str of a key's bytes; null with a Python error set.
  PyObject* get(uint8_t const* p, std::size_t n) {
    if (n > MaxKeyLength) {
      return newString(p, n);
    }
    PyObject*& slot = _slots[slotOf(p, n)];
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == n &&
        equalShort(PyUnicode_1BYTE_DATA(slot), p, n)) {
      Py_INCREF(slot);
      return slot;
    }
    if (!isAscii(p, n)) {
      return newString(p, n);
    }
    PyObject* s = newString(p, n);
    if (s == nullptr) {
      return nullptr;
    }
    if (PyObject_Hash(s) == -1) {
      Py_DECREF(s);
      return nullptr;
    }
    Py_XSETREF(slot, s);
    Py_INCREF(s);
    return s;
  }

private:
  static constexpr std::size_t MaxKeyLength = 32;
  static constexpr std::size_t Slots = 4096;

  /// memcmp for at most MaxKeyLength bytes, in a few loads instead of a call.
  static bool equalShort(uint8_t const* a, uint8_t const* b, std::size_t n) noexcept {
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (load8(a + i) != load8(b + i)) {
          return false;
        }
      }
      return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) {
      return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) {
        return false;
      }
    }
    return true;
  }

  static uint32_t load4(uint8_t const* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  static uint64_t load8(uint8_t const* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }

  static std::size_t slotOf(uint8_t const* p, std::size_t n) noexcept {
    uint64_t a = 0;
    uint64_t b = 0;
    if (n >= 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t x;
      uint32_t y;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      a = x;
      b = y;
    } else if (n != 0) {
      a = p[0] | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16);
    }
    uint64_t h = (a * 0x9e3779b97f4a7c15ULL) ^ (b * 0xc2b2ae3d27d4eb4fULL) ^ n;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(h >> 52) & (Slots - 1);
  }

  PyObject* _slots[Slots] = {};
};

KeyCache keyCache;

/// Integers repeat across the records of a document (ids, prices, codes)
/// far more often than other scalars, and a new int costs an allocation on
/// the way in and a free on the way out. So recent values outside the
/// interpreter's own small ints are kept in a direct-mapped cache, as keys
/// are: ints are immutable, so sharing one object is invisible but to `is`.
/// Only used under the GIL.
class IntCache {
public:
  /// New reference to the int of `v`; null with a Python error set.
  PyObject* get(int64_t v) {
    if (v >= -5 && v <= 256) {
      return PyLong_FromLong(static_cast<long>(v)); // the interpreter's shared ones
    }
    auto const u = static_cast<uint64_t>(v);
    std::size_t const i = static_cast<std::size_t>((u * 0x9e3779b97f4a7c15ULL) >> 52);
    if (_objects[i] != nullptr && _values[i] == v) {
      return Py_NewRef(_objects[i]);
    }
    PyObject* object = PyLong_FromLongLong(v);
    if (object != nullptr) {
      Py_XSETREF(_objects[i], Py_NewRef(object));
      _values[i] = v;
    }
    return object;
  }

private:
  static constexpr std::size_t Slots = 4096; // the shift above keeps 12 bits

  PyObject* _objects[Slots] = {};
  int64_t _values[Slots] = {};
};

IntCache intCache;

PyObject* noPythonForm(Slice value) {
  PyErr_Format(PyExc_ValueError, "a tulvex value of type %s has no Python form", value.typeName());
  return nullptr;
}

/// New reference to the str of an object key.
PyObject* keyToPython(Slice key) {
  uint8_t const h = key.head();
  if (h >= 0x40 && h <= 0xbe) {
    return keyCache.get(key.start() + 1, h - 0x40U);
  }
  if (!key.isString()) {
    try {
      key = key.makeKey();
    } catch (Exception const& e) {
      setLibraryError(e);
      return nullptr;
    }
  }
  ValueLength n;
  char const* p = key.getString(n);
  return keyCache.get(reinterpret_cast<uint8_t const*>(p), static_cast<std::size_t>(n));
}

/// Heads of the scalars that quickScalar reads straight from their bytes:
/// Double, the short Strings, the small and fixed-width Ints and UInts,
/// Null and the Bools.
struct QuickHeadTable {
  bool quick[256];
};

constexpr QuickHeadTable makeQuickHeads() {
  QuickHeadTable t{};
  for (unsigned h = 0; h < 256; ++h) {
    t.quick[h] = h == 0x1b || (h >= 0x40 && h <= 0xbe) || (h >= 0x18 && h <= 0x1a) ||
                 (h >= 0x20 && h <= 0x3f);
  }
  return t;
}

constexpr QuickHeadTable QuickHeads = makeQuickHeads();

/// An n-byte little-endian integer, 1 <= n <= 8, in two loads that may
/// overlap: the bytes they share land on the same bits.
inline uint64_t readBytes(uint8_t const* p, unsigned n) noexcept {
  if (n >= 4) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n >= 2) {
    uint16_t lo;
    uint16_t hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    return lo | (uint64_t{hi} << (8 * (n - 2)));
  }
  return *p;
}

/// New reference to the Python form of a scalar whose head is in
/// QuickHeads; null with a Python error set.
inline PyObject* quickScalar(uint8_t const* p) {
  uint8_t const h = *p;
  if (h == 0x1b) {
    double d;
    std::memcpy(&d, p + 1, 8);
    return PyFloat_FromDouble(d);
  }
  if (h >= 0x40) {
    return newString(p + 1, h - 0x40U);
  }
  if (h >= 0x30) {
    return PyLong_FromLong(h <= 0x39 ? h - 0x30L : h - 0x40L);
  }
  if (h >= 0x28) {
    uint64_t const v = readBytes(p + 1, h - 0x27U);
    return v <= static_cast<uint64_t>(INT64_MAX) ? intCache.get(static_cast<int64_t>(v))
                                                 : PyLong_FromUnsignedLongLong(v);
  }
  if (h >= 0x20) {
    // Two's complement in h - 0x1f bytes: sign-extended by the shifts.
    unsigned const n = h - 0x1fU;
    unsigned const shift = 64 - 8 * n;
    return intCache.get(static_cast<int64_t>(readBytes(p + 1, n) << shift) >> shift);
  }
  if (h == 0x18) {
    return Py_NewRef(Py_None);
  }
  return PyBool_FromLong(h - 0x19);
}

struct ReadFrame {
  PyObject* container; // borrowed: owned by its parent or by the result
  uint8_t const* next; // the next member (for objects: its key)
  ValueLength index;
  ValueLength count;
  bool isObject;
};

/// Byte size of a value, with the sizes of arrays and objects read here: the
/// library's byteSize leaves them to a function out of line.
inline ValueLength memberSize(uint8_t const* p) {
  uint8_t const h = *p;
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[h];
  if (fixed != 0) {
    return fixed;
  }
  if (h >= 0x02 && h <= 0x12) {
    return format::readLengthField(p + 1, SliceStaticData::WidthMap[h]);
  }
  return Slice::byteSize(p);
}

/// `bytes / size` for the member sizes of arrays without an index table:
/// the common sizes divide by a constant, which is a multiply, while a
/// division by a variable costs as much as converting a small member.
inline ValueLength membersOfSize(ValueLength bytes, ValueLength size) noexcept {
  switch (size) {
  case 1:
    return bytes;
  case 2:
    return bytes / 2;
  case 3:
    return bytes / 3;
  case 9:
    return bytes / 9;
  default:
    return bytes / size;
  }
}

/// Member count and first member of an Array or Object (`first` only when
/// there are members), read here where the compiler can see it: the library's
/// readers for these are out of line, and small compounds are common.
inline ValueLength compoundLayout(uint8_t const* p, uint8_t const*& first) {
  uint8_t const h = *p;
  if (h == 0x01 || h == 0x0a) {
    return 0;
  }
  ValueLength n;
  if (h == 0x13 || h == 0x14) {
    ValueLength const size = readVarintForward(p + 1);
    n = readVarintReversed(p + size - 1);
    first = p + 1 + varintLength(size);
    return n;
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  if (h <= 0x05) {
    // No count: all members have the size of the first one.
    ValueLength const size = format::readLengthField(p + 1, w);
    ValueLength offset = 1 + w;
    if (size <= offset) {
      return 0;
    }
    if (p[offset] == 0x00) {
      offset = 9;
      if (size <= offset) {
        return 0;
      }
    }
    first = p + offset;
    return membersOfSize(size - offset, memberSize(first));
  }
  ValueLength offset = 9;
  if (w < 8) {
    n = format::readLengthField(p + 1 + w, w);
    offset = 1 + 2 * w;
  } else {
    n = readUInt64(p + readUInt64(p + 1) - 8);
  }
  // Zero padding, when there is any, fills the header out to offset 9.
  if (n != 0 && p[offset] == 0x00) {
    offset = 9;
  }
  first = p + offset;
  return n;
}

/// New reference to the Python form of the value at `p`, tags skipped. An
/// Array or Object comes back empty (a list of `count` unset items, or a
/// dict) with a frame pushed for its members.
PyObject* startValue(uint8_t const* p, std::vector<ReadFrame>& stack) {
  uint8_t h = *p;
  if (h == 0xee || h == 0xef) {
    p = Slice(p).skipTags().start();
    h = *p;
  }
  if (h != 0x00 && h <= 0x14) {
    uint8_t const* first = nullptr;
    ValueLength const n = compoundLayout(p, first);
    bool const isObject = SliceStaticData::TypeMap[h] == ValueType::Object;
    PyObject* container = isObject ? _PyDict_NewPresized(static_cast<Py_ssize_t>(n))
                                   : PyList_New(static_cast<Py_ssize_t>(n));
    if (container == nullptr || n == 0) {
      return container;
    }
    // Most arrays hold scalars only, as a [lon, lat] pair: those are filled
    // here, with no frame and no round through the walk. A frame is pushed
    // at the first member that is not such a scalar. (Objects gain nothing
    // from this: their keys are read in the walk's loop either way.)
    uint8_t const* q = first;
    ValueLength i = 0;
    if (!isObject) {
      for (; i < n && QuickHeads.quick[*q]; ++i) {
        PyObject* item = quickScalar(q);
        if (item == nullptr) {
          Py_DECREF(container);
          return nullptr;
        }
        PyList_SET_ITEM(container, static_cast<Py_ssize_t>(i), item);
        q += memberSize(q);
      }
    }
    if (i != n) {
      stack.push_back(ReadFrame{container, q, i, n, isObject});
    }
    return container;
  }
  if (QuickHeads.quick[h]) {
    return quickScalar(p);
  }
  return scalarToPython(Slice(p));
}

/// dumps writes nothing nested deeper than the validator accepts; this also
/// ends a walk around a list or dict that contains itself.
bool checkDepth(std::size_t depth) {
  if (depth >= static_cast<std::size_t>(MaxNestingDepth)) {
    PyErr_SetString(PyExc_ValueError, NestingTooDeepMessage);
    return false;
  }
  return true;
}

struct WriteFrame {
  PyObject* container; // strong reference
  Py_ssize_t position; // list index or dict iteration position
  bool isDict;
};

enum class Added { Scalar, Opened, Failed };

bool isBinary(PyObject* value) {
  return PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value);
}

bool addBinary(Builder& builder, PyObject* value) {
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) {
    return false;
  }
  builder.addBinary(static_cast<uint8_t const*>(view.buf), static_cast<ValueLength>(view.len));
  PyBuffer_Release(&view);
  return true;
}

bool addInteger(Builder& builder, PyObject* value) {
  int overflow = 0;
  long long const v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred() != nullptr) {
      return false;
    }
    builder.add(static_cast<int64_t>(v));
    return true;
  }
  if (overflow > 0) {
    unsigned long long const u = PyLong_AsUnsignedLongLong(value);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
      builder.add(static_cast<uint64_t>(u));
      return true;
    }
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_OverflowError,
                  "int does not fit 64 bits (-2**63 to 2**64-1) and has no tulvex form");
  return false;
}

bool addString(Builder& builder, PyObject* value, bool asKey) {
  Py_ssize_t n;
  char const* p = PyUnicode_AsUTF8AndSize(value, &n);
  if (p == nullptr) {
    return false;
  }
  std::string_view const text(p, static_cast<std::size_t>(n));
  if (asKey) {
    builder.addKey(text);
  } else {
    builder.add(text);
  }
  return true;
}

/// Writes one value or opens the array or object it is, pushing its frame.
Added addValue(Builder& builder, PyObject* value, std::vector<WriteFrame>& stack,
               ViewSliceFunction viewSlice) {
  if (PyUnicode_CheckExact(value)) {
    return addString(builder, value, false) ? Added::Scalar : Added::Failed;
  }
  if (PyLong_CheckExact(value)) {
    return addInteger(builder, value) ? Added::Scalar : Added::Failed;
  }
  if (PyFloat_CheckExact(value)) {
    builder.add(PyFloat_AS_DOUBLE(value));
    return Added::Scalar;
  }
  if (value == Py_None) {
    builder.addNull();
    return Added::Scalar;
  }
  if (PyBool_Check(value)) {
    builder.add(value == Py_True);
    return Added::Scalar;
  }
  bool const isDict = PyDict_Check(value);
  if (isDict || PyList_Check(value) || PyTuple_Check(value)) {
    if (!checkDepth(stack.size())) {
      return Added::Failed;
    }
    if (isDict) {
      builder.openObject();
    } else {
      builder.openArray();
    }
    Py_INCREF(value);
    stack.push_back(WriteFrame{value, 0, isDict});
    return Added::Opened;
  }
  if (PyLong_Check(value)) {
    return addInteger(builder, value) ? Added::Scalar : Added::Failed;
  }
  if (PyFloat_Check(value)) {
    builder.add(PyFloat_AsDouble(value));
    return Added::Scalar;
  }
  if (PyUnicode_Check(value)) {
    return addString(builder, value, false) ? Added::Scalar : Added::Failed;
  }
  if (isBinary(value)) {
    return addBinary(builder, value) ? Added::Scalar : Added::Failed;
  }
  if (PyDateTime_Check(value)) {
    int64_t ms;
    if (!dateFromPython(value, ms)) {
      return Added::Failed;
    }
    builder.addUTCDate(ms);
    return Added::Scalar;
  }
  Slice slice;
  if (viewSlice != nullptr && viewSlice(value, &slice)) {
    builder.add(slice);
    return Added::Scalar;
  }
  PyErr_Format(PyExc_TypeError, "Object of type %s has no tulvex form", Py_TYPE(value)->tp_name);
  return Added::Failed;
}

/// Writes the next member of the innermost open array or object, or closes
/// it. Returns false with a Python error set.
bool step(Builder& builder, std::vector<WriteFrame>& stack, ViewSliceFunction viewSlice) {
  WriteFrame& f = stack.back();
  PyObject* member;
  if (f.isDict) {
    PyObject* key;
    if (!PyDict_Next(f.container, &f.position, &key, &member)) {
      builder.close();
      Py_DECREF(f.container);
      stack.pop_back();
      return true;
    }
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "keys must be str, not %s", Py_TYPE(key)->tp_name);
      return false;
    }
    if (!addString(builder, key, true)) {
      return false;
    }
  } else {
    // Lengths are read again at every step: a tzinfo's Python code may change a list.
    bool const isList = PyList_Check(f.container);
    Py_ssize_t const n = isList ? PyList_GET_SIZE(f.container) : PyTuple_GET_SIZE(f.container);
    if (f.position >= n) {
      builder.close();
      Py_DECREF(f.container);
      stack.pop_back();
      return true;
    }
    member = isList ? PyList_GET_ITEM(f.container, f.position)
                    : PyTuple_GET_ITEM(f.container, f.position);
    ++f.position;
  }
  Py_INCREF(member);
  Added const added = addValue(builder, member, stack, viewSlice);
  Py_DECREF(member);
  return added != Added::Failed;
}

// The builders and their options, kept between calls so that their memory
// and remembered key orders are reused. A call made while another runs (from
// a tzinfo's Python code) gets a builder of its own.
Builder* sharedBuilder(Options const* options) {
  static Builder builders[4];
  static Options const* bound[4] = {};
  std::size_t const i = (options->buildCompact ? 2 : 0) + (options->buildUnsorted ? 1 : 0);
  if (bound[i] != options) {
    builders[i].setOptions(options);
    bound[i] = options;
  }
  return &builders[i];
}

bool builderBusy = false;

} // namespace

bool initConvert() {
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

void setLibraryError(Exception const& e) {
  PyErr_SetString(PyExc_ValueError, e.what());
}

PyObject* scalarToPython(Slice value) {
  try {
    switch (value.type()) {
    case ValueType::Null:
      Py_RETURN_NONE;
    case ValueType::Bool:
      return PyBool_FromLong(value.isTrue() ? 1 : 0);
    case ValueType::SmallInt:
      return PyLong_FromLong(static_cast<long>(value.getSmallIntUnchecked()));
    case ValueType::Int:
      return PyLong_FromLongLong(value.getIntUnchecked());
    case ValueType::UInt:
      return PyLong_FromUnsignedLongLong(value.getUIntUnchecked());
    case ValueType::Double:
      return PyFloat_FromDouble(value.getDouble());
    case ValueType::String: {
      ValueLength n;
      char const* p = value.getString(n);
      return newString(reinterpret_cast<uint8_t const*>(p), static_cast<std::size_t>(n));
    }
    case ValueType::Binary: {
      ValueLength n;
      uint8_t const* p = value.getBinary(n);
      return PyBytes_FromStringAndSize(reinterpret_cast<char const*>(p),
                                       static_cast<Py_ssize_t>(n));
    }
    case ValueType::UTCDate:
      return dateToPython(value.getUTCDate());
    case ValueType::Tagged:
      return toPython(value.skipTags());
    default:
      return noPythonForm(value);
    }
  } catch (Exception const& e) {
    setLibraryError(e);
    return nullptr;
  }
}

PyObject* toPython(Slice value) {
  std::vector<ReadFrame> stack;
  PyObject* result = nullptr;
  try {
    result = startValue(value.start(), stack);
    if (result == nullptr) {
      return nullptr;
    }
    // Each pass runs through the members of the innermost open array or
    // object until one of them is an array or object itself.
    while (!stack.empty()) {
      ReadFrame& f = stack.back();
      PyObject* const container = f.container;
      uint8_t const* p = f.next;
      ValueLength i = f.index;
      ValueLength const n = f.count;
      bool const isObject = f.isObject;
      bool opened = false;
      while (i < n && !opened) {
        PyObject* key = nullptr;
        if (isObject) {
          key = keyToPython(Slice(p));
          if (key == nullptr) {
            Py_DECREF(result);
            return nullptr;
          }
          p += memberSize(p);
        }
        uint8_t const* const member = p;
        p += memberSize(p);
        PyObject* item;
        if (QuickHeads.quick[*member]) {
          item = quickScalar(member);
        } else {
          // Store where to go on before startValue pushes a frame, after
          // which `f` no longer refers to this frame.
          f.next = p;
          f.index = i + 1;
          std::size_t const depth = stack.size();
          item = startValue(member, stack);
          opened = stack.size() != depth;
        }
        if (item == nullptr) {
          Py_XDECREF(key);
          Py_DECREF(result);
          return nullptr;
        }
        if (isObject) {
          int const rc = PyDict_SetItem(container, key, item);
          Py_DECREF(key);
          Py_DECREF(item);
          if (rc != 0) {
            Py_DECREF(result);
            return nullptr;
          }
        } else {
          PyList_SET_ITEM(container, static_cast<Py_ssize_t>(i), item);
        }
        ++i;
      }
      if (!opened) {
        stack.pop_back();
      }
    }
  } catch (Exception const& e) {
    setLibraryError(e);
    Py_XDECREF(result);
    return nullptr;
  } catch (std::bad_alloc const&) {
    PyErr_NoMemory();
    Py_XDECREF(result);
    return nullptr;
  }
  return result;
}

PyObject* fromPython(PyObject* object, Options const* options, ViewSliceFunction viewSlice) {
  Builder own(options);
  bool const shared = !builderBusy;
  Builder& builder = shared ? *sharedBuilder(options) : own;
  builderBusy = true;
  builder.clear();
  std::vector<WriteFrame> stack;
  bool ok = false;
  try {
    ok = addValue(builder, object, stack, viewSlice) != Added::Failed;
    while (ok && !stack.empty()) {
      ok = step(builder, stack, viewSlice);
    }
  } catch (Exception const& e) {
    setLibraryError(e);
    ok = false;
  } catch (std::bad_alloc const&) {
    PyErr_NoMemory();
    ok = false;
  }
  for (WriteFrame const& f : stack) {
    Py_DECREF(f.container);
  }
  PyObject* bytes = nullptr;
  if (ok) {
    bytes = PyBytes_FromStringAndSize(reinterpret_cast<char const*>(builder.data()),
                                      static_cast<Py_ssize_t>(builder.size()));
  }
  if (ok && shared && builder.size() > (ValueLength{1} << 26)) {
    // Let a rare huge value's memory go rather than keep it for good.
    builder = Builder(options);
  }
  builder.clear();
  if (shared) {
    builderBusy = false;
  }
  return bytes;
}

} // namespace brenmoor::tulvex::python
