// GCC 12 at -O2 reports "potential null pointer dereference" inside the
// binding library's own headers (its keep-alive table, class.h's
// clear_patients, as inlined from libstdc++'s hashtable and vector): the
// flow-sensitive -Wnull-dereference misjudging code we do not own, where
// -O3 and clang see nothing. Off for this file only, so the rest of the
// module keeps the check.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif

#include "Convert.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Pointer.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <pybind11/pybind11.h>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace brenmoor::tulvex::python {

namespace {

// Stays null until module initialization stores the exception type here. The global then keeps the
// reference that PyErr_NewException returned, so the type outlives a `del tulvex.InvalidError` and
// raiseInvalid can borrow it at any time.
PyObject* InvalidError = nullptr;

/// Raises InvalidError for a defect the validator found.
[[noreturn]] void raiseInvalid(Exception const& e) {
  // Calling the type makes an exception instance whose str() is the message. The attributes set
  // below land on this instance and hide the None defaults of the class. All of this touches
  // Python objects, so the GIL must be held.
  py::object error = py::reinterpret_borrow<py::object>(InvalidError)(e.what());
  error.attr("code") = static_cast<uint32_t>(e.errorCode());
  error.attr("text") = e.what();
  // An offset of 0 is a real position, so an unknown offset is given as None and not as a number.
  error.attr("offset") = e.hasOffset() ? py::object(py::int_(e.offset())) : py::none();
  // The error indicator takes its own reference to the instance, so the local object may go away.
  // The throw then picks up the pending error and carries it through the C++ frames to the binding
  // layer, which hands it back to Python.
  PyErr_SetObject(InvalidError, error.ptr());
  throw py::error_already_set();
}

// For exceptions from reading, hashing or writing a value, where InvalidError and its offset would
// not fit: Python sees a plain ValueError. Needs the GIL, as raiseInvalid does.
[[noreturn]] void raiseLibrary(Exception const& e) {
  setLibraryError(e);
  throw py::error_already_set();
}

// Takes over a new reference, the usual result of a C API call. Null means that the callee has
// already set a Python error, which is thrown on from here. Passing a borrowed reference would
// release it once too often.
py::object steal(PyObject* object) {
  if (object == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(object);
}

/// The bytes of a buffer-protocol object, held until the last view of them
/// is gone. Readers trust bytes once validated, so bytes that Python code
/// could still change (a bytearray, a writable mmap) are copied first; a
/// read-only buffer (bytes, a read-only mmap) is used in place and held,
/// which keeps an mmap from being closed while views point into it.
class Buffer {
public:
  // If the object has no buffer interface the constructor throws here. The destructor does not run
  // for a half-built object, so a view that was never filled is not released.
  explicit Buffer(py::handle data) {
    if (PyObject_GetBuffer(data.ptr(), &_view, PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
    _data = static_cast<uint8_t const*>(_view.buf);
    _size = static_cast<ValueLength>(_view.len);
    if (!_view.readonly) {
      // An empty buffer still gets one byte of storage, so `_data` points at memory this object
      // owns even when `_size` is 0.
      _copy.reset(new uint8_t[_size == 0 ? 1 : _size]);
      std::memcpy(_copy.get(), _data, _size);
      _data = _copy.get();
      // Only after the copy is complete may the original be let go. Releasing it at once means a
      // bytearray can be resized again while views live on the copy. Clearing `_held` keeps the
      // destructor from releasing the same view a second time.
      PyBuffer_Release(&_view);
      _held = false;
    }
  }

  // A copy would release the same Py_buffer twice and leave `_data` pointing into storage owned by
  // the other object. Views share one Buffer through a shared_ptr instead.
  Buffer(Buffer const&) = delete;
  Buffer& operator=(Buffer const&) = delete;

  // Releasing a buffer view calls into Python, so the last owner has to go away with the GIL held.
  ~Buffer() {
    if (_held) {
      PyBuffer_Release(&_view);
    }
  }

  uint8_t const* data() const noexcept { return _data; }

  ValueLength size() const noexcept { return _size; }

private:
  Py_buffer _view;
  // True while `_view` still has to be released, which is the read-only case; the copying case
  // sets it to false.
  bool _held = true;
  std::unique_ptr<uint8_t[]> _copy;
  // Points into `_view` for a read-only buffer and into `_copy` otherwise. Slices point at these
  // bytes, so the address must not change during the life of the object.
  uint8_t const* _data;
  ValueLength _size;
};

/// Validator options for the keyword arguments of validate and View.
Options validationOptions(bool utf8, bool allowExternals, bool allowTags) {
  // The Python arguments say what is allowed, the library options what is refused, so two of the
  // three flags are inverted. With the Python defaults (utf8 false, externals false, tags true)
  // this gives validateUtf8Strings false, disallowExternals true and disallowTags false.
  Options options;
  options.validateUtf8Strings = utf8;
  options.disallowExternals = !allowExternals;
  options.disallowTags = !allowTags;
  return options;
}

void validateBytes(Buffer const& buffer, Options const& options) {
  // The validator keeps to the options passed by the caller, so they must live until this function
  // returns; a temporary in the caller's full expression does.
  Validator validator(&options);
  try {
    // Large inputs are checked without the GIL: the bytes are read-only or
    // our own copy, and held in place meanwhile.
    if (buffer.size() >= (ValueLength{1} << 16)) {
      // From 65536 bytes on, other Python threads run during the check. When validate throws,
      // unwinding destroys this guard and takes the GIL back before the handler below runs, which
      // raiseInvalid depends on. No Python object may be touched inside this scope.
      py::gil_scoped_release unlocked;
      validator.validate(buffer.data(), buffer.size());
    } else {
      validator.validate(buffer.data(), buffer.size());
    }
  } catch (Exception const& e) {
    raiseInvalid(e);
  }
}

// Loading refuses externals and accepts tags. It leaves UTF-8 unchecked at this stage, because
// text that does not decode fails in the conversion to Python with a UnicodeDecodeError.
Options const LoadOptions = validationOptions(false, false, true);

/// Builder options of dumps, by (compact, sorted keys).
Options builderOptions(bool compact, bool sortKeys) {
  Options options;
  options.buildCompact = compact;
  // The library flag has the opposite sense of the Python argument: sort_keys=True gives
  // buildUnsorted false.
  options.buildUnsorted = !sortKeys;
  return options;
}

// Built once with static storage, so dumpsObject can pass a pointer without making options per
// call. The first index is compact, the second sort_keys: the defaults of dumps, compact false and
// sort_keys true, pick [0][1].
Options const DumpOptions[2][2] = {
    {builderOptions(false, false), builderOptions(false, true)},
    {builderOptions(true, false), builderOptions(true, true)},
};

/// A value read in place: a slice and the buffer it lies in.
class View {
public:
  // The slice must lie in the bytes of the buffer passed with it, and those bytes must have been
  // validated already, since the readers below do no checks of their own on the encoding.
  View(std::shared_ptr<Buffer> buffer, Slice slice) : _buffer(std::move(buffer)), _slice(slice) {}

  // The value with its tags still on. Tag lookup, hashing, comparison, dumping and conversion
  // start from this one; type tests and member access go through value().
  Slice slice() const noexcept { return _slice; }

  /// The value inside its tags, which every reader looks through.
  Slice value() const noexcept { return _slice.skipTags(); }

  // Shares ownership of the buffer, so a member stays readable after the view it came from is
  // gone. One small member therefore keeps the whole input in memory.
  View child(Slice slice) const { return View(_buffer, slice); }

  // Looks through tags, so a tagged array counts as compound.
  bool isCompound() const noexcept { return value().isArray() || value().isObject(); }

  ValueLength length() const {
    if (!isCompound()) {
      throw py::type_error(std::string("a tulvex ") + value().typeName() + " has no len()");
    }
    return value().length();
  }

  /// The member at a Python index (negative from the end); IndexError past the ends.
  View at(int64_t index) const {
    Slice const v = value();
    if (!v.isArray()) {
      throw py::type_error(std::string("a tulvex ") + v.typeName() + " cannot be indexed by int");
    }
    auto const n = static_cast<int64_t>(v.length());
    // With three members, index -1 becomes 2 and is found, while -4 becomes -1 and is caught by
    // the range check below. The check has to come before the cast to the unsigned ValueLength,
    // where a negative number would turn into a huge one.
    int64_t const i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) {
      throw py::index_error("tulvex array index out of range");
    }
    return child(v.getNth(static_cast<ValueLength>(i)));
  }

  /// The value of a key, or the None slice.
  Slice find(std::string_view key) const {
    Slice const v = value();
    // A wrong type is a TypeError, while a missing key is the None slice. Each caller decides what
    // a missing key means: KeyError, False or a default.
    if (!v.isObject()) {
      throw py::type_error(std::string("a tulvex ") + v.typeName() + " cannot be indexed by str");
    }
    try {
      return v.get(key);
    } catch (Exception const& e) {
      raiseLibrary(e);
    }
  }

  py::object keyObject(Slice key) const {
    try {
      // The text is only a view of the key's bytes, and the decoder copies them into a new str.
      // Strict decoding matters because a View is made without the UTF-8 check unless asked for;
      // bad bytes raise UnicodeDecodeError here through steal().
      std::string_view const text = key.makeKey().stringView();
      return steal(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    } catch (Exception const& e) {
      raiseLibrary(e);
    }
  }

private:
  std::shared_ptr<Buffer> _buffer;
  Slice _slice;
};

/// Walks the members of an array (views) or the keys of an object (str)
/// in storage order.
class Iterator {
public:
  // Holds a copy of the view, which keeps the buffer alive even if Python drops the view in
  // mid-loop. view.length() throws TypeError for a scalar, so an Iterator exists only for arrays
  // and objects.
  explicit Iterator(View const& view) : _view(view), _index(0), _count(view.length()) {
    Slice const v = view.value();
    // An empty container has no first member to point at. The null is never read, because next()
    // compares `_index` with `_count` first.
    _next = _count == 0 ? nullptr : v.start() + v.dataOffset();
    _isObject = v.isObject();
  }

  /// The next key, member view or (key, view) pair; throws StopIteration at the end.
  py::object next(bool pairs, bool values) {
    if (_index == _count) {
      throw py::stop_iteration();
    }
    ++_index;
    Slice const first(_next);
    // Members lie one after another, so adding the size of the current one gives the start of the
    // next. No index table is consulted, which is why the order is that of storage.
    _next += first.byteSize();
    if (!_isObject) {
      return py::cast(_view.child(first));
    }
    // In an object a key is followed directly by its value. Both are stepped over even when only
    // the key is wanted, or the next call would read this value as a key.
    Slice const member(_next);
    _next += member.byteSize();
    if (pairs) {
      return py::make_tuple(_view.keyObject(first), _view.child(member));
    }
    if (values) {
      return py::cast(_view.child(member));
    }
    return _view.keyObject(first);
  }

private:
  View _view;
  uint8_t const* _next;
  // Counts members, not slices: a key and its value together advance it by one.
  ValueLength _index;
  ValueLength _count;
  bool _isObject;
};

/// Fills the writer's options from the keyword arguments of to_json.
Options jsonOptions(py::kwargs const& kwargs) {
  Options options;
  for (auto const& item : kwargs) {
    std::string const name = py::cast<std::string>(item.first);
    py::handle const value = item.second;
    // Each bool keyword points this at its field, and one shared assignment at the end of the loop
    // writes it. A keyword with a value of another kind must handle it in its own branch and leave
    // with `continue`, since the pointer is still null there.
    bool* flag = nullptr;
    if (name == "indented_output") {
      flag = &options.indentedOutput;
    } else if (name == "spaced_single_line") {
      flag = &options.spacedSingleLine;
    } else if (name == "escape_slash") {
      flag = &options.escapeSlash;
    } else if (name == "escape_non_ascii") {
      flag = &options.escapeNonAscii;
    } else if (name == "members_in_index_order") {
      flag = &options.membersInIndexOrder;
    } else if (name == "non_finite_as_string") {
      flag = &options.nonFiniteAsString;
    } else if (name == "binary_as_hex_string") {
      flag = &options.binaryAsHexString;
    } else if (name == "dates_as_integer") {
      flag = &options.datesAsInteger;
    } else if (name == "write_tag_numbers") {
      flag = &options.writeTagNumbers;
    } else if (name == "unsupported_type_handling") {
      std::string const how = py::cast<std::string>(value);
      if (how == "fail") {
        options.unsupportedTypeHandling = Options::Fail;
      } else if (how == "null") {
        options.unsupportedTypeHandling = Options::WriteNull;
      } else if (how == "type-name") {
        options.unsupportedTypeHandling = Options::WriteTypeName;
      } else {
        throw py::value_error("unsupported_type_handling is 'fail', 'null' or 'type-name', not '" +
                              how + "'");
      }
      // Skips the shared assignment through `flag`, which is null for this keyword.
      continue;
    } else {
      // Unknown names raise TypeError, as Python does for ordinary functions, so a misspelled
      // option is not silently ignored.
      throw py::type_error("to_json() got an unexpected keyword argument '" + name + "'");
    }
    *flag = py::cast<bool>(value);
  }
  return options;
}

// Gives slice() and not value(), so a tagged view placed in an object for dumps() keeps its tags.
// The slice points into the buffer of the view and is good only while `object` is alive.
bool viewSlice(PyObject* object, Slice* slice) {
  py::handle const h(object);
  if (!py::isinstance<View>(h)) {
    return false;
  }
  *slice = h.cast<View const&>().slice();
  return true;
}

py::object loadsBuffer(py::handle data) {
  // The order is fixed: hold the bytes, validate them, then read them, because toPython expects a
  // validated value. The buffer is local, so it is released once the conversion has returned or
  // thrown.
  Buffer const buffer(data);
  validateBytes(buffer, LoadOptions);
  return steal(toPython(Slice(buffer.data())));
}

py::object dumpsObject(py::handle object, bool compact, bool sortKeys) {
  return steal(
      fromPython(object.ptr(), &DumpOptions[compact ? 1 : 0][sortKeys ? 1 : 0], viewSlice));
}

} // namespace

} // namespace brenmoor::tulvex::python

using brenmoor::tulvex::python::Iterator;
using brenmoor::tulvex::python::View;

// Runs once at import. The conversion support and the exception type are set up before the
// functions that use them are exposed, and a failure in either makes the import fail with the
// pending Python error.
PYBIND11_MODULE(tulvex, m) {
  namespace t = brenmoor::tulvex;
  namespace tp = brenmoor::tulvex::python;
  m.doc() = "Read, write and check Tulvex values: compact binary JSON-like data read in place.";

  if (!tp::initConvert()) {
    throw py::error_already_set();
  }

  // These become class attributes of InvalidError, so an instance made by Python code itself still
  // has code, text and offset, all None. raiseInvalid overrides them per instance.
  py::dict defaults;
  defaults["code"] = py::none();
  defaults["text"] = py::none();
  defaults["offset"] = py::none();
  defaults["__doc__"] =
      "The bytes do not hold one well-formed value. code is the library's error code, text its "
      "message, offset the byte at which the defect was found (None when unknown).";
  tp::InvalidError = PyErr_NewException("tulvex.InvalidError", PyExc_ValueError, defaults.ptr());
  if (tp::InvalidError == nullptr) {
    throw py::error_already_set();
  }
  // add_object takes a reference of its own for the module, so the one in the global remains valid
  // independently.
  m.add_object("InvalidError", py::handle(tp::InvalidError));

  m.def(
      "validate",
      [](py::handle data, bool utf8, bool allowExternals, bool allowTags) {
        tp::Buffer const buffer(data);
        tp::validateBytes(buffer, tp::validationOptions(utf8, allowExternals, allowTags));
      },
      py::arg("data"), py::kw_only(), py::arg("utf8") = false, py::arg("allow_externals") = false,
      py::arg("allow_tags") = true,
      "Checks that a bytes-like object holds exactly one well-formed value; raises InvalidError.");

  m.def("loads", &tp::loadsBuffer, py::arg("data"),
        "The Python form of the value in a bytes-like object, validated first.");
  m.def(
      "load", [](py::handle fp) { return tp::loadsBuffer(fp.attr("read")()); }, py::arg("fp"),
      "loads() of everything read from a binary file.");
  m.def("dumps", &tp::dumpsObject, py::arg("obj"), py::kw_only(), py::arg("compact") = false,
        py::arg("sort_keys") = true,
        "The bytes of one value. compact drops index tables; sort_keys sorts object index "
        "tables by key for binary search (members keep their order).");
  m.def(
      "dump",
      [](py::handle object, py::handle fp, bool compact, bool sortKeys) {
        // The whole value is built before write() is called, so an object that cannot be converted
        // raises without anything reaching the file.
        fp.attr("write")(tp::dumpsObject(object, compact, sortKeys));
      },
      py::arg("obj"), py::arg("fp"), py::kw_only(), py::arg("compact") = false,
      py::arg("sort_keys") = true, "Writes dumps(obj) to a binary file.");

  // Registered so that an Iterator returned by View.__iter__ can be turned into a Python object.
  // It has no constructor, so Python code gets one only by iterating a view. Plain iteration gives
  // members for an array and keys for an object, like list and dict.
  py::class_<Iterator>(m, "_Iterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Iterator& it) { return it.next(false, false); });

  py::class_<View>(m, "View",
                   "A value read in place from a bytes-like object, validated once when made. "
                   "Members are views; nothing is decoded until asked.")
      .def(py::init([](py::handle data, bool utf8, bool allowExternals, bool allowTags) {
             // The buffer is created on the heap first and shared by this view and its later
             // children. If validation throws, no View comes into being and the buffer is released
             // during unwinding.
             auto buffer = std::make_shared<tp::Buffer>(data);
             tp::validateBytes(*buffer, tp::validationOptions(utf8, allowExternals, allowTags));
             // Taken before the move in the next statement, after which `buffer` is empty. The
             // bytes themselves do not move, so the slice stays valid.
             t::Slice const slice(buffer->data());
             return View(std::move(buffer), slice);
           }),
           py::arg("data"), py::kw_only(), py::arg("utf8") = false,
           py::arg("allow_externals") = false, py::arg("allow_tags") = true)
      .def_property_readonly("type", [](View const& v) { return v.value().typeName(); })
      .def_property_readonly("tag",
                             [](View const& v) -> py::object {
                               // Has to ask slice(), since value() has already skipped the tags.
                               // None means untagged, which keeps it apart from any tag number.
                               if (!v.slice().isTagged()) {
                                 return py::none();
                               }
                               return py::int_(v.slice().getFirstTag());
                             })
      .def("__len__", &View::length)
      .def("__bool__", [](View const& v) { return !v.isCompound() || v.value().length() != 0; })
      .def("__getitem__", &View::at)
      .def("__getitem__",
           [](View const& v, std::string_view key) {
             t::Slice const found = v.find(key);
             if (found.isNone()) {
               throw py::key_error(std::string(key));
             }
             return v.child(found);
           })
      .def("__contains__",
           [](View const& v, std::string_view key) {
             // The object test comes first because find() throws TypeError for other types; `in`
             // on an array or a scalar is simply False for a str.
             return v.value().isObject() && !v.find(key).isNone();
           })
      .def(
          "get",
          [](View const& v, py::handle key, py::object fallback) -> py::object {
            // A Python bool is an int subclass, so get(True) on an array asks for index 1.
            if (PyLong_Check(key.ptr())) {
              if (!v.value().isArray()) {
                return fallback;
              }
              auto const n = static_cast<int64_t>(v.value().length());
              auto const i = py::cast<int64_t>(key);
              // The bounds are tested here so that a missing member gives the default instead of
              // the IndexError at() would throw. With n = 3 the indexes -3 to 2 pass, and at()
              // then resolves the negative ones.
              if (i < -n || i >= n) {
                return fallback;
              }
              return py::cast(v.at(i));
            }
            if (!PyUnicode_Check(key.ptr())) {
              throw py::type_error(std::string("tulvex keys are str or int, not ") +
                                   Py_TYPE(key.ptr())->tp_name);
            }
            // The string_view refers to text held by the Python str, which the caller's argument
            // keeps alive during the lookup.
            t::Slice const found = v.find(py::cast<std::string_view>(key));
            return found.isNone() ? fallback : py::cast(v.child(found));
          },
          py::arg("key"), py::arg("default") = py::none(),
          "The member at an int index or the value of a str key, or default.")
      .def("__iter__", [](View const& v) { return Iterator(v); })
      .def("keys",
           [](View const& v) {
             // Arrays must be turned away here: next() ignores its flags for them and would hand
             // out members as if they were keys.
             if (!v.value().isObject()) {
               throw py::type_error(std::string("keys() of a tulvex ") + v.value().typeName());
             }
             py::list out;
             Iterator it(v);
             // Runs exactly as many times as there are members, so next() does not reach its
             // StopIteration.
             for (t::ValueLength i = 0, n = v.length(); i < n; ++i) {
               out.append(it.next(false, false));
             }
             return out;
           })
      .def("values",
           [](View const& v) {
             if (!v.value().isObject()) {
               throw py::type_error(std::string("values() of a tulvex ") + v.value().typeName());
             }
             py::list out;
             Iterator it(v);
             for (t::ValueLength i = 0, n = v.length(); i < n; ++i) {
               // The second flag selects the value alone. As in keys(), the order is that of
               // storage, so the two lists match position by position.
               out.append(it.next(false, true));
             }
             return out;
           })
      .def("items",
           [](View const& v) {
             if (!v.value().isObject()) {
               throw py::type_error(std::string("items() of a tulvex ") + v.value().typeName());
             }
             py::list out;
             Iterator it(v);
             for (t::ValueLength i = 0, n = v.length(); i < n; ++i) {
               // The first flag gives (key, view) tuples; next() tests it before the other one.
               out.append(it.next(true, false));
             }
             return out;
           })
      .def(
          "value",
          [](View const& v) {
            if (v.isCompound()) {
              throw py::type_error(std::string("value() is for scalars; a tulvex ") +
                                   v.value().typeName() + " gives its Python form by to_python()");
            }
            // Compound values were refused above, as scalarToPython does not accept an Array or an
            // Object. Tags are already skipped by value().
            return tp::steal(tp::scalarToPython(v.value()));
          },
          "The Python form of a scalar.")
      .def(
          "to_python", [](View const& v) { return tp::steal(tp::toPython(v.slice())); },
          "The Python form of the value and everything in it.")
      .def(
          "to_json",
          [](View const& v, py::kwargs const& kwargs) {
            // Built outside the try block, since it reports bad keywords as Python errors by
            // itself. The local has to outlive the toString call, which gets a pointer to it.
            t::Options const options = tp::jsonOptions(kwargs);
            try {
              return t::Dumper::toString(v.slice(), &options);
            } catch (t::Exception const& e) {
              tp::raiseLibrary(e);
            }
          },
          "JSON text; keyword arguments set the writer's options: indented_output, "
          "spaced_single_line, escape_slash, escape_non_ascii, members_in_index_order, "
          "non_finite_as_string, binary_as_hex_string, dates_as_integer, write_tag_numbers "
          "(bools) and unsupported_type_handling ('fail', 'null' or 'type-name').")
      .def(
          "pointer",
          [](View const& v, std::string_view pointer) -> py::object {
            try {
              // The path starts at this view, not at the root of the buffer. The result is a slice
              // in place, so child() can tie it to the same buffer.
              t::Slice const found = t::getPointer(v.slice(), pointer);
              return found.isNone() ? py::none() : py::cast(v.child(found));
            } catch (t::Exception const& e) {
              tp::raiseLibrary(e);
            }
          },
          py::arg("pointer"), "The view a JSON Pointer names, or None when nothing is there.")
      .def("__hash__",
           [](View const& v) {
             try {
               auto h = static_cast<Py_hash_t>(v.slice().normalizedHash());
               // Python reserves -1 as the error result of a hash function, so a real hash of -1
               // is moved to -2, as CPython does for its own types.
               return h == -1 ? Py_hash_t{-2} : h;
             } catch (t::Exception const& e) {
               tp::raiseLibrary(e);
             }
           })
      .def("__eq__",
           [](View const& a, py::handle other) -> py::object {
             if (!py::isinstance<View>(other)) {
               // Lets Python try the other operand's comparison. If that declines too, Python
               // falls back to identity, so a view compared with a plain int is False and not an
               // error.
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             View const& b = other.cast<View const&>();
             // Identical bytes settle the question without building any Python objects. The sizes
             // are compared first, so memcmp stays within both values.
             t::ValueLength const size = a.slice().byteSize();
             if (size == b.slice().byteSize() &&
                 std::memcmp(a.slice().start(), b.slice().start(), size) == 0) {
               return py::bool_(true);
             }
             // Equal meaning, as the hash sees it: numbers by value, objects
             // regardless of member order and layout.
             // Values without a Python form are equal only byte for byte.
             PyObject* x = tp::toPython(a.slice());
             // The second conversion is skipped when the first failed, so a null `y` covers both
             // failures. In that branch `x` may hold a finished object, which still has to be
             // released, and the pending error is cleared because a result is returned.
             PyObject* y = x == nullptr ? nullptr : tp::toPython(b.slice());
             if (y == nullptr) {
               Py_XDECREF(x);
               PyErr_Clear();
               return py::bool_(false);
             }
             // From here the two references are owned by objects, so they are released even if the
             // comparison below throws.
             py::object const left = py::reinterpret_steal<py::object>(x);
             py::object const right = py::reinterpret_steal<py::object>(y);
             return py::bool_(left.equal(right));
           })
      .def("__repr__", [](View const& v) {
        // Shows the type and, for arrays and objects, the member count, such as " of 3". No member
        // is decoded, so the text stays short for large values and cannot fail on bad UTF-8.
        std::string text = std::string("<tulvex.View ") + v.value().typeName();
        if (v.isCompound()) {
          text += " of " + std::to_string(v.value().length());
        }
        return text + ">";
      });
}
