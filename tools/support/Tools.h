#pragma once

// The command-line tools as functions: each main only calls one of these
// with the process's streams. Output that cannot be written ends with exit
// status 1 and one line on `err`.

#include "support/Input.h"

#include <cstddef>
#include <ostream>

namespace tulvex_tools {

/// What the tools leave to their caller: threads and the sizes from which
/// they are used.
struct ToolSettings {
  ReadSettings read = defaultReadSettings();
  /// Values of at least this size have their outermost members validated on
  /// read.threads threads; smaller ones are not worth the threads.
  std::size_t concurrentValidationBytes = std::size_t{1} << 24;
  /// tulvex-from-json --lines into a new file (-o) writes the members of its
  /// array to the file as they come once they reach this many bytes (at
  /// least 4096), so that it holds only their offsets.
  std::size_t streamedLinesBytes = std::size_t{16} << 20;
};

int runValidate(int argc, char** argv, std::ostream& out, std::ostream& err,
                ToolSettings const& settings = ToolSettings{});
int runFromJson(int argc, char** argv, std::ostream& out, std::ostream& err,
                ToolSettings const& settings = ToolSettings{});
int runToJson(int argc, char** argv, std::ostream& out, std::ostream& err,
              ToolSettings const& settings = ToolSettings{});
int runDump(int argc, char** argv, std::ostream& out, std::ostream& err,
            ToolSettings const& settings = ToolSettings{});

} // namespace tulvex_tools
