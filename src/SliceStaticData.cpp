/*
 * Answers questions about a value from its head byte alone: its type, its total size where the
 * head fixes it, the layout of an array or object header, and a ready hash for one-byte values.
 * The tables are constant and indexed directly by the head, so readers, key lookup and hashing can
 * branch or step on without parsing further. They describe the same heads and have to change
 * together: a head given length 1 also needs its hash entry, because the 64-bit hash returns that
 * entry unchecked. The two layout tables have only 32 entries, so the type must be tested before
 * they are indexed.
 */
#include "tulvex/SliceStaticData.h"

namespace brenmoor::tulvex {

using T = ValueType;

// Each row holds four heads and its trailing number is the head of the first: the row marked 0x10
// ends with Array, so head 0x13 is an Array amid Object heads. Object appears only at 0x0a to 0x12
// and at 0x14, which is why Slice::get can index WidthMap by head once it has seen Object here.
// Entries also steer hashing and lookup: Int, SmallInt, UInt and Double hash as doubles, while an
// index table scan accepts String, UInt and SmallInt as keys and gives up on other types.
// Unassigned heads such as 0xd8 to 0xed are None.
ValueType const SliceStaticData::TypeMap[256] = {
    T::None,     T::Array,    T::Array,    T::Array,    // 0x00
    T::Array,    T::Array,    T::Array,    T::Array,    // 0x04
    T::Array,    T::Array,    T::Object,   T::Object,   // 0x08
    T::Object,   T::Object,   T::Object,   T::Object,   // 0x0c
    T::Object,   T::Object,   T::Object,   T::Array,    // 0x10
    T::Object,   T::None,     T::None,     T::Illegal,  // 0x14
    T::Null,     T::Bool,     T::Bool,     T::Double,   // 0x18
    T::UTCDate,  T::External, T::MinKey,   T::MaxKey,   // 0x1c
    T::Int,      T::Int,      T::Int,      T::Int,      // 0x20
    T::Int,      T::Int,      T::Int,      T::Int,      // 0x24
    T::UInt,     T::UInt,     T::UInt,     T::UInt,     // 0x28
    T::UInt,     T::UInt,     T::UInt,     T::UInt,     // 0x2c
    T::SmallInt, T::SmallInt, T::SmallInt, T::SmallInt, // 0x30
    T::SmallInt, T::SmallInt, T::SmallInt, T::SmallInt, // 0x34
    T::SmallInt, T::SmallInt, T::SmallInt, T::SmallInt, // 0x38
    T::SmallInt, T::SmallInt, T::SmallInt, T::SmallInt, // 0x3c
    T::String,   T::String,   T::String,   T::String,   // 0x40
    T::String,   T::String,   T::String,   T::String,   // 0x44
    T::String,   T::String,   T::String,   T::String,   // 0x48
    T::String,   T::String,   T::String,   T::String,   // 0x4c
    T::String,   T::String,   T::String,   T::String,   // 0x50
    T::String,   T::String,   T::String,   T::String,   // 0x54
    T::String,   T::String,   T::String,   T::String,   // 0x58
    T::String,   T::String,   T::String,   T::String,   // 0x5c
    T::String,   T::String,   T::String,   T::String,   // 0x60
    T::String,   T::String,   T::String,   T::String,   // 0x64
    T::String,   T::String,   T::String,   T::String,   // 0x68
    T::String,   T::String,   T::String,   T::String,   // 0x6c
    T::String,   T::String,   T::String,   T::String,   // 0x70
    T::String,   T::String,   T::String,   T::String,   // 0x74
    T::String,   T::String,   T::String,   T::String,   // 0x78
    T::String,   T::String,   T::String,   T::String,   // 0x7c
    T::String,   T::String,   T::String,   T::String,   // 0x80
    T::String,   T::String,   T::String,   T::String,   // 0x84
    T::String,   T::String,   T::String,   T::String,   // 0x88
    T::String,   T::String,   T::String,   T::String,   // 0x8c
    T::String,   T::String,   T::String,   T::String,   // 0x90
    T::String,   T::String,   T::String,   T::String,   // 0x94
    T::String,   T::String,   T::String,   T::String,   // 0x98
    T::String,   T::String,   T::String,   T::String,   // 0x9c
    T::String,   T::String,   T::String,   T::String,   // 0xa0
    T::String,   T::String,   T::String,   T::String,   // 0xa4
    T::String,   T::String,   T::String,   T::String,   // 0xa8
    T::String,   T::String,   T::String,   T::String,   // 0xac
    T::String,   T::String,   T::String,   T::String,   // 0xb0
    T::String,   T::String,   T::String,   T::String,   // 0xb4
    T::String,   T::String,   T::String,   T::String,   // 0xb8
    T::String,   T::String,   T::String,   T::String,   // 0xbc
    T::Binary,   T::Binary,   T::Binary,   T::Binary,   // 0xc0
    T::Binary,   T::Binary,   T::Binary,   T::Binary,   // 0xc4
    T::BCD,      T::BCD,      T::BCD,      T::BCD,      // 0xc8
    T::BCD,      T::BCD,      T::BCD,      T::BCD,      // 0xcc
    T::BCD,      T::BCD,      T::BCD,      T::BCD,      // 0xd0
    T::BCD,      T::BCD,      T::BCD,      T::BCD,      // 0xd4
    T::None,     T::None,     T::None,     T::None,     // 0xd8
    T::None,     T::None,     T::None,     T::None,     // 0xdc
    T::None,     T::None,     T::None,     T::None,     // 0xe0
    T::None,     T::None,     T::None,     T::None,     // 0xe4
    T::None,     T::None,     T::None,     T::None,     // 0xe8
    T::None,     T::None,     T::Tagged,   T::Tagged,   // 0xec
    T::Custom,   T::Custom,   T::Custom,   T::Custom,   // 0xf0
    T::Custom,   T::Custom,   T::Custom,   T::Custom,   // 0xf4
    T::Custom,   T::Custom,   T::Custom,   T::Custom,   // 0xf8
    T::Custom,   T::Custom,   T::Custom,   T::Custom,   // 0xfc
};

// Total size in bytes, head included, so adding it to a value's address gives the next value. A
// UInt with head 0x29 takes 3 bytes, the head and two of payload; a short String takes head - 0x40
// + 1, so 0x45 gives 6 and 0xbe gives 127, the largest entry. Zero is not a size but means that
// the head alone does not decide it: sizeAt then reads the 8-byte length of a long String (0xbf)
// or calls valueByteSize. A wrong nonzero entry would go unnoticed there and send the hash walk
// into the middle of a value.
uint8_t const SliceStaticData::FixedTypeLengths[256] = {
    1,   1,   0,   0,   0,   0,   0,   0,   0,   0,   1,   0,   0,   0,   0,   0,   // 0x00
    0,   0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   9,   9,   9,   1,   1,   // 0x10
    2,   3,   4,   5,   6,   7,   8,   9,   2,   3,   4,   5,   6,   7,   8,   9,   // 0x20
    1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   // 0x30
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  // 0x40
    17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  // 0x50
    33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  // 0x60
    49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  // 0x70
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  // 0x80
    81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  // 0x90
    97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, // 0xa0
    113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 0,   // 0xb0
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   // 0xc0
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   // 0xd0
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   // 0xe0
    2,   3,   5,   9,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   // 0xf0
};

// Width of the byte length field (and of nrItems and index entries).
uint32_t const SliceStaticData::WidthMap[32] = {
    0, 1, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 2, 4, 8, 1, // 0x00
    2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x10
};

// Offset of the first member when there is no zero padding.
uint32_t const SliceStaticData::FirstSubMap[32] = {
    0, 1, 2, 3, 5, 9, 3, 5, 9, 9, 1, 3, 5, 9, 9, 3, // 0x00
    5, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x10
};

// XXH64 of the single head byte with seed 0xdeadbeef for the one-byte values
// (FixedTypeLengths 1); a test recomputes every entry.
uint64_t const SliceStaticData::PrecalculatedHashesForDefaultSeed[256] = {
    0xe2b56fa571b3a544ULL, 0xda3cfd1dc58389d8ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x00
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x04
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0xd296bf393ef8d5f5ULL, 0x0000000000000000ULL, // 0x08
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x0c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x10
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x24db76da0ebbd8bbULL, // 0x14
    0x1a6a668fb2aa030aULL, 0xed545328fb397fedULL,
    0xfd783491fceeb46bULL, 0x0000000000000000ULL, // 0x18
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x505ec293ddfeec5eULL, 0x9fab26ba108e2fbfULL, // 0x1c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x20
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x24
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x28
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x2c
    0xcdf3868203041650ULL, 0x7c9133bfa6f828a6ULL,
    0x62e05b34c4ed7ce4ULL, 0xb79b6530d263533dULL, // 0x30
    0xf05f611558114f31ULL, 0xc941f9afc86cdcd5ULL,
    0x79873ccd694a9f90ULL, 0xd360268d66bf8c1fULL, // 0x34
    0x19e870f3e36185feULL, 0xd154aeb6ba9114e5ULL,
    0xa4d6434557b5b885ULL, 0x91584221ca9eda5bULL, // 0x38
    0xb39b55e7252de481ULL, 0xe6bf494f0a40618eULL,
    0xd2ce603b7dceb6eaULL, 0xec71f69fe56368f1ULL, // 0x3c
    0x142191d3f9a23bceULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x40
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x44
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x48
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x4c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x50
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x54
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x58
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x5c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x60
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x64
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x68
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x6c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x70
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x74
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x78
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x7c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x80
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x84
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x88
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x8c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x90
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x94
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x98
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0x9c
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xa0
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xa4
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xa8
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xac
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xb0
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xb4
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xb8
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xbc
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xc0
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xc4
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xc8
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xcc
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xd0
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xd4
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xd8
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xdc
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xe0
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xe4
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xe8
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xec
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xf0
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xf4
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xf8
    0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000000000000ULL, // 0xfc
};

} // namespace brenmoor::tulvex
