# Warnings stay on for our own code (third-party headers come in as SYSTEM).
# They become errors with TULVEX_WERROR, which the Makefile's test, sanitizer,
# fuzz and release builds turn on; a plain hand configure gets warnings only,
# so a newer compiler's new warning does not break a user's build.
option(TULVEX_WERROR "Treat warnings in our own code as errors" OFF)
function(tulvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wnull-dereference -Wformat=2 $<$<BOOL:${TULVEX_WERROR}>:-Werror>)
endfunction()
