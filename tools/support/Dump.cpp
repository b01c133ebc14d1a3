// tulvex-dump: the structure of a value, one line per value, for debugging.
//
// Every read of the input is bounds-checked here, so damaged input is
// dumped as far as it can be read. Where the validator refuses the input,
// the walk narrows the refusal down: a value that fails its own check but
// whose members all pass holds the first defect, which is shown after its
// line with the validator's text.

#include "support/Cli.h"
#include "support/Input.h"
#include "support/Output.h"
#include "support/Tools.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/SliceStaticData.h"
#include "tulvex/Validator.h"
#include "tulvex/ValueType.h"

#include <cstdint>
#include <exception>
#include <getopt.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tulvex_tools {

namespace {

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::SliceStaticData;
using brenmoor::tulvex::Validator;
using brenmoor::tulvex::ValueType;

constexpr char const* Tool = "tulvex-dump";

// Heads whose layout the dump reads itself.
constexpr uint8_t EmptyArray = 0x01;
constexpr uint8_t FirstUnindexedArray = 0x02;
constexpr uint8_t FirstIndexedArray = 0x06;
constexpr uint8_t EmptyObject = 0x0a;
constexpr uint8_t FirstUnsortedObject = 0x0f;
constexpr uint8_t LastUnsortedObject = 0x12;
constexpr uint8_t CompactArray = 0x13;
constexpr uint8_t CompactObject = 0x14;
constexpr uint8_t LongString = 0xbf;
constexpr uint8_t FirstBinary = 0xc0;
constexpr uint8_t FirstPositiveBcd = 0xc8;
constexpr uint8_t FirstNegativeBcd = 0xd0;
constexpr uint8_t LastBcd = 0xd7;
constexpr uint8_t ShortTag = 0xee;
constexpr uint8_t LongTag = 0xef;
constexpr uint8_t FirstSizedCustom = 0xf4;
constexpr uint64_t PaddedHeader = 9;

std::string usageText(char const* argv0) {
  return std::string("Usage: ") + argv0 + " [OPTIONS] [INFILE|-]\n" +
         "Writes the structure of the Tulvex value in INFILE (standard input for -\n"
         "or when no file is named), one line per value: offset, head byte, path,\n"
         "type, byte size, and the layout of arrays and objects. Damaged input is\n"
         "dumped as far as it can be read; the first defect follows the line of\n"
         "the value that holds it.\n"
         "Available options are:\n"
         " --hex                     read hex text instead of bytes (as tulvex-validate --hex)\n"
         " --depth=N                 stop below N levels of nesting (0: the outermost value "
         "only)\n" +
         CommandLine::OptionsUsage;
}

enum : int { OptHex = CommandLine::FirstOption, OptDepth };

option const LongOptions[] = {
    {"hex", no_argument, nullptr, OptHex},
    {"depth", required_argument, nullptr, OptDepth},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, CommandLine::VersionOption},
    {nullptr, 0, nullptr, 0},
};

struct Member {
  uint64_t key;   // offset of the key, or NoKey
  uint64_t value; // offset of the value, or NoKey when it cannot be found
};

constexpr uint64_t NoKey = std::numeric_limits<uint64_t>::max();

// The input with reads that never leave [0, size).
class Reader {
public:
  Reader(uint8_t const* data, uint64_t size) : _data(data), _size(size) {}

  uint8_t const* data() const { return _data; }

  uint64_t size() const { return _size; }

  /// The w-byte little-endian integer at `at`, when it lies before `limit`.
  bool le(uint64_t at, unsigned w, uint64_t limit, uint64_t& v) const {
    if (at >= limit || limit - at < w)
      return false;
    v = 0;
    for (unsigned i = 0; i < w; ++i)
      v |= uint64_t{_data[at + i]} << (8 * i);
    return true;
  }

  /// Forward varint at `at`: its value and its length in bytes.
  bool varint(uint64_t at, uint64_t limit, uint64_t& v, uint64_t& length) const {
    v = 0;
    for (unsigned i = 0; i < 10 && at + i < limit; ++i) {
      uint8_t const b = _data[at + i];
      v |= uint64_t{b & 0x7fU} << (7 * i);
      if ((b & 0x80) == 0) {
        length = i + 1;
        return true;
      }
    }
    return false;
  }

  /// Reversed varint ending just before `end`, read no lower than `low`.
  bool reversedVarint(uint64_t end, uint64_t low, uint64_t& v, uint64_t& length) const {
    v = 0;
    for (unsigned i = 0; i < 10 && end > low + i; ++i) {
      uint8_t const b = _data[end - 1 - i];
      v |= uint64_t{b & 0x7fU} << (7 * i);
      if ((b & 0x80) == 0) {
        length = i + 1;
        return true;
      }
    }
    return false;
  }

  /// Byte size of the value at `pos`, when it can be read before `limit`
  /// (the size itself may still reach past `limit`).
  bool sizeOf(uint64_t pos, uint64_t limit, uint64_t& size) const {
    uint64_t extra = 0; // tag heads in front of the value
    while (pos < limit && (_data[pos] == ShortTag || _data[pos] == LongTag)) {
      uint64_t const head = _data[pos] == ShortTag ? 2 : 9;
      pos += head;
      extra += head;
    }
    if (pos >= limit)
      return false;
    uint8_t const h = _data[pos];
    uint64_t s = SliceStaticData::FixedTypeLengths[h];
    uint64_t length = 0;
    if (s != 0) {
    } else if (h >= FirstUnindexedArray && h <= LastUnsortedObject) {
      if (!le(pos + 1, SliceStaticData::WidthMap[h], limit, s))
        return false;
    } else if (h == CompactArray || h == CompactObject) {
      if (!varint(pos + 1, limit, s, length))
        return false;
    } else if (h == LongString) {
      if (!le(pos + 1, 8, limit, length) || !add(9, length, s))
        return false;
    } else if (h >= FirstBinary && h <= LastBcd) {
      unsigned const w = h < FirstPositiveBcd   ? h - (FirstBinary - 1)
                         : h < FirstNegativeBcd ? h - (FirstPositiveBcd - 1)
                                                : h - (FirstNegativeBcd - 1);
      if (!le(pos + 1, w, limit, length) || !add(1 + w, length, s))
        return false;
    } else if (h >= FirstSizedCustom) {
      unsigned const w = 1U << ((h - FirstSizedCustom) / 3);
      if (!le(pos + 1, w, limit, length) || !add(1 + w, length, s))
        return false;
    } else {
      return false; // a head without a type
    }
    // A byte length of 0 is damage; taken as a size, it would stall a walk.
    return s != 0 && add(extra, s, size);
  }

private:
  static bool add(uint64_t a, uint64_t b, uint64_t& sum) {
    sum = a + b;
    return sum >= a;
  }

  uint8_t const* _data;
  uint64_t _size;
};

// One value waiting to be written: where it is, what bounds it, its path.
struct Pending {
  uint64_t pos;
  uint64_t limit;
  uint64_t keyPos;
  std::size_t parentPathLength;
  std::string step;
  int depth;
  bool suspect; // its check must be run: the first defect may be inside
};

class StructureWriter {
public:
  StructureWriter(Reader const& in, BufferedSink& sink, int maxDepth)
      : _in(in), _sink(sink), _maxDepth(maxDepth), _validator(&Options::Defaults) {}

  /// Writes every line; returns whether the input is valid.
  bool run() {
    std::optional<std::string> whole = check(0, _in.size(), false);
    if (_in.size() == 0) {
      line("0  defect: " + whole.value_or(""));
      return false;
    }
    std::vector<Pending> stack;
    stack.push_back({0, _in.size(), NoKey, 0, "", 0, whole.has_value()});
    uint64_t rootSize = 0;
    bool const rootSized = _in.sizeOf(0, _in.size(), rootSize);
    while (!stack.empty()) {
      Pending p = std::move(stack.back());
      stack.pop_back();
      _path.resize(p.parentPathLength);
      _path += p.step;
      write(p, stack);
    }
    if (whole && !_defectShown) {
      // The outermost value is fine on its own: the input does not end
      // where it does.
      line((rootSized ? std::to_string(rootSize) : std::string("0")) + "  defect: " + *whole);
    }
    return !whole;
  }

private:
  std::optional<std::string> check(uint64_t pos, uint64_t limit, bool isSubPart) {
    try {
      _validator.validate(_in.data() + pos, limit - pos, isSubPart);
      return std::nullopt;
    } catch (Exception const& ex) {
      return std::string(ex.what());
    }
  }

  void line(std::string const& text) {
    _sink.append(text);
    _sink.push_back('\n');
  }

  static std::string hexByte(uint8_t b) {
    static char const digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 0xf]};
  }

  // The path step of a key: its text with "~" and "/" escaped as in a JSON
  // Pointer, or "#id" for an integer key.
  std::string keyStep(uint64_t key, uint64_t limit) const {
    uint8_t const h = _in.data()[key];
    uint64_t length = 0;
    uint64_t start = key + 1;
    if (h >= 0x40 && h < LongString) {
      length = h - 0x40U;
    } else if (h == LongString && _in.le(key + 1, 8, limit, length)) {
      start = key + 9;
    } else if (h >= 0x30 && h <= 0x39) {
      return "/#" + std::to_string(h - 0x30);
    } else if (h >= 0x28 && h <= 0x2f) {
      uint64_t id = 0;
      return _in.le(key + 1, h - 0x27U, limit, id) ? "/#" + std::to_string(id) : "/?";
    } else {
      return "/?";
    }
    if (start > limit || limit - start < length) {
      return "/?";
    }
    std::string step = "/";
    for (uint64_t i = 0; i < length; ++i) {
      char const c = static_cast<char>(_in.data()[start + i]);
      step += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    }
    return step;
  }

  // Members of the compound at `pos` of byte size `size`, as the layout
  // says; `layout` gets the text of the line. False (with what was found)
  // when the layout cannot be read.
  bool members(uint64_t pos, uint64_t size, std::vector<Member>& out, std::string& layout) {
    uint8_t const h = _in.data()[pos];
    uint64_t const end = pos + size;
    bool const isObject = SliceStaticData::TypeMap[h] == ValueType::Object;
    if (h == EmptyArray || h == EmptyObject) {
      layout = "empty";
      return true;
    }
    std::vector<uint64_t> starts; // keys of objects, else values
    if (h == CompactArray || h == CompactObject) {
      uint64_t b = 0;
      uint64_t bl = 0;
      uint64_t n = 0;
      uint64_t nl = 0;
      if (!_in.varint(pos + 1, end, b, bl) || !_in.reversedVarint(end, pos + 1 + bl, n, nl)) {
        layout = "compact, count ?";
        return false;
      }
      layout = "compact, count " + std::to_string(n);
      uint64_t at = pos + 1 + bl;
      uint64_t const stop = end - nl;
      for (uint64_t i = 0; i < n; ++i) {
        starts.push_back(at);
        for (int part = 0; part < (isObject ? 2 : 1); ++part) {
          uint64_t s = 0;
          if (at >= stop || !_in.sizeOf(at, stop, s) || s > stop - at) {
            collect(starts, isObject, end, out);
            return false;
          }
          at += s;
        }
      }
      collect(starts, isObject, end, out);
      return at == stop;
    }
    unsigned const w = SliceStaticData::WidthMap[h];
    uint64_t first = 1 + w;
    if (h < FirstIndexedArray) {
      // Zero bytes after the header are padding up to offset 9.
      while (first < PaddedHeader && pos + first < end && _in.data()[pos + first] == 0)
        ++first;
      uint64_t s = 0;
      if (first >= size || !_in.sizeOf(pos + first, end, s) || s == 0) {
        layout = "no index, width " + std::to_string(w) + ", count ?";
        return false;
      }
      uint64_t const n = (size - first) / s;
      layout = "no index, width " + std::to_string(w) + ", count " + std::to_string(n) +
               ", member size " + std::to_string(s);
      for (uint64_t i = 0; i < n; ++i)
        starts.push_back(pos + first + i * s);
      collect(starts, false, end, out);
      return true;
    }
    char const* const kind = h < EmptyObject           ? "indexed"
                             : h < FirstUnsortedObject ? "sorted index"
                                                       : "unsorted index";
    layout = std::string(kind) + ", width " + std::to_string(w);
    uint64_t n = 0;
    uint64_t table = 0;
    bool const countLast = w == 8;
    // The header, and with 8-byte widths the count after the index table.
    uint64_t const headerEnd = countLast ? PaddedHeader : 1 + 2 * uint64_t{w};
    if (size < headerEnd + (countLast ? 8 : 0) ||
        (countLast ? !_in.le(end - 8, 8, end, n) : !_in.le(pos + 1 + w, w, end, n))) {
      layout += ", count ?";
      return false;
    }
    layout += ", count " + std::to_string(n);
    uint64_t const tableEnd = countLast ? size - 8 : size;
    if (n > (tableEnd - headerEnd) / w) {
      layout += ", index ?";
      return false;
    }
    table = tableEnd - n * w;
    layout += ", index [";
    bool ok = true;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t entry = 0;
      _in.le(pos + table + i * w, w, end, entry);
      if (i != 0)
        layout += ' ';
      layout += std::to_string(entry);
      if (entry >= table || entry == 0) {
        ok = false;
        starts.push_back(NoKey);
      } else {
        starts.push_back(pos + entry);
      }
    }
    layout += "]";
    collect(starts, isObject, pos + table, out);
    return ok;
  }

  // Members from their starts; an object's value follows its key.
  void collect(std::vector<uint64_t> const& starts, bool isObject, uint64_t end,
               std::vector<Member>& out) const {
    for (uint64_t const start : starts) {
      if (!isObject || start == NoKey) {
        out.push_back({NoKey, start});
        continue;
      }
      uint64_t s = 0;
      bool const sized = _in.sizeOf(start, end, s) && s < end - start;
      out.push_back({start, sized ? start + s : NoKey});
    }
  }

  void write(Pending const& p, std::vector<Pending>& stack) {
    uint8_t const h = _in.data()[p.pos];
    uint64_t size = 0;
    bool const sized = _in.sizeOf(p.pos, p.limit, size);
    bool const fits = sized && size <= p.limit - p.pos;
    std::string text = std::to_string(p.pos) + "  " + hexByte(h) + "  " +
                       (_path.empty() ? std::string("(root)") : _path) + "  " +
                       brenmoor::tulvex::valueTypeName(SliceStaticData::TypeMap[h]) + "  size " +
                       (sized ? std::to_string(size) : std::string("?"));
    if (p.keyPos != NoKey) {
      text += "  key at " + std::to_string(p.keyPos);
    }
    std::optional<std::string> defect;
    if (p.suspect) {
      defect = check(p.pos, p.limit, true);
    }
    bool const suspect = defect.has_value();

    // Tagged values: the value inside follows at the same path.
    if (h == ShortTag || h == LongTag) {
      uint64_t tag = 0;
      uint64_t const inner = p.pos + (h == ShortTag ? 2 : 9);
      bool const read = _in.le(p.pos + 1, h == ShortTag ? 1 : 8, p.limit, tag);
      line(text + "  tag " + (read ? std::to_string(tag) : std::string("?")));
      uint64_t const innerLimit = fits ? p.pos + size : p.limit;
      if (read && inner < innerLimit) {
        bool const innerFails = suspect && check(inner, innerLimit, true).has_value();
        if (suspect && !innerFails) {
          showDefect(p.pos, *defect);
        }
        stack.push_back({inner, innerLimit, NoKey, _path.size(), "", p.depth, innerFails});
      } else if (suspect) {
        showDefect(p.pos, *defect);
      }
      return;
    }

    ValueType const type = SliceStaticData::TypeMap[h];
    if ((type != ValueType::Array && type != ValueType::Object) || !fits) {
      line(text);
      if (suspect)
        showDefect(p.pos, *defect);
      return;
    }
    std::vector<Member> list;
    std::string layout;
    members(p.pos, size, list, layout);
    line(text + "  " + layout);
    if (p.depth >= _maxDepth) {
      if (suspect)
        showDefect(p.pos, *defect);
      return;
    }
    // Of a failing value, the first member that fails its own check holds
    // the defect; when none does, the value itself does.
    uint64_t const end = p.pos + size;
    std::size_t failing = list.size();
    if (suspect) {
      for (std::size_t i = 0; i < list.size() && failing == list.size(); ++i) {
        uint64_t const at = list[i].key != NoKey ? list[i].key : list[i].value;
        if (at == NoKey)
          break;
        bool const keyFails = list[i].key != NoKey && check(list[i].key, end, true).has_value();
        bool const valueFails =
            list[i].value != NoKey && check(list[i].value, end, true).has_value();
        if (keyFails || valueFails)
          failing = i;
      }
      if (failing == list.size()) {
        showDefect(p.pos, *defect);
      }
    }
    std::size_t const parentLength = _path.size();
    for (std::size_t i = list.size(); i-- > 0;) {
      Member const& m = list[i];
      if (m.value == NoKey || m.value >= end) {
        continue;
      }
      std::string step(1, '/');
      step += m.key != NoKey ? keyStep(m.key, end).substr(1) : std::to_string(i);
      stack.push_back(
          {m.value, end, m.key, parentLength, std::move(step), p.depth + 1, i == failing});
    }
  }

  void showDefect(uint64_t pos, std::string const& what) {
    line(std::to_string(pos) + "  defect: " + what);
    _defectShown = true;
  }

  Reader const& _in;
  BufferedSink& _sink;
  int _maxDepth;
  Validator _validator;
  std::string _path;
  bool _defectShown = false;
};

} // namespace

int runDump(int argc, char** argv, std::ostream& out, std::ostream& err,
            ToolSettings const& settings) {
  return runReportingExceptions(err, [&] {
    CommandLine line(argc, argv, Tool, usageText, out, err);
    bool hex = false;
    int depth = std::numeric_limits<int>::max();
    for (int c; line.next(":h", LongOptions, c);) {
      switch (c) {
      case OptHex:
        hex = true;
        break;
      case OptDepth: {
        std::string const text = optarg;
        std::size_t used = 0;
        unsigned long n = 0;
        try {
          n = std::stoul(text, &used);
        } catch (std::exception const&) {
          used = 0;
        }
        if (used != text.size() || text.empty() || text[0] == '-' ||
            n > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
          return line.usageError("--depth takes a number of levels, not '" + text + "'");
        }
        depth = static_cast<int>(n);
        break;
      }
      }
    }
    if (line.ended()) {
      return line.status();
    }
    InputResult input;
    if (!readInfile(err, line.infile(), hex, settings.read, input)) {
      return 1;
    }
    bool valid = true;
    try {
      Output output(out);
      BufferedSink sink(output);
      Reader const reader(reinterpret_cast<uint8_t const*>(input.bytes.data()), input.bytes.size());
      StructureWriter dumper(reader, sink, depth);
      valid = dumper.run();
      sink.flush();
      output.commit();
    } catch (WriteError const& e) {
      reportWriteError(err, "", e.error);
      return 1;
    }
    return valid ? 0 : 1;
  });
}

} // namespace tulvex_tools
