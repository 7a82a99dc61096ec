# What a clang build needs beyond the GCC one. The clang preset uses clang 16 with GCC
# 12's standard library, as Debian 12 ships them.
include(CheckCXXSourceCompiles)

# libstdc++ 12 declares std::expected only when __cpp_concepts is at least 202002L.
# Clang 16 implements what <expected> needs (conditionally trivial special members) yet
# still reports 201907L, so the macro is raised to the level the header asks for. Clang
# 14 lacks those special members: it fails the second check and is refused here rather
# than with hundreds of errors later.
function(tally_clang_expected)
  set(probe "#include <expected>\n#include <string>\n
    std::expected<std::string, std::string> f() { return std::unexpected(std::string(\"e\")); }
    int main() { return f().has_value() ? 1 : 0; }")
  check_cxx_source_compiles("${probe}" TALLY_CLANG_EXPECTED)
  if(TALLY_CLANG_EXPECTED)
    return()
  endif()
  set(raise -U__cpp_concepts -D__cpp_concepts=202002L)
  set(CMAKE_REQUIRED_FLAGS "-U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${probe}" TALLY_CLANG_EXPECTED_RAISED)
  if(NOT TALLY_CLANG_EXPECTED_RAISED)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot use libstdc++'s "
      "std::expected; use clang 16 or later (Debian: clang-16)")
  endif()
  add_compile_options(${raise})
endfunction()

# The fault report names each frame's file and shows its source line, through GCC 12's
# libbacktrace, which misreads two things in clang's debug information. Clang names a
# file relative to the compilation directory when they share a prefix, and libbacktrace
# does not put that directory back: a header in a module's include root (under the build
# tree) came out as "include/api/api/table_handlers.hpp", which the report cannot open.
# With "/" as the compilation directory nothing is shortened. And in DWARF 5 line tables
# libbacktrace puts that directory before names that are already absolute
# ("///work/..."); DWARF 4 tables it reads as they are. CMake passes absolute paths for
# every source and include root, so nothing relies on the compilation directory.
function(tally_clang_debug_info)
  add_compile_options(-fdebug-compilation-dir=/ -gdwarf-4)
endfunction()

# libbacktrace's header ships in GCC's private include directory, which clang does not
# search. Only that one header is made visible (a link in the build tree): the directory
# also holds GCC's own <stddef.h> and the like, which must not shadow clang's.
function(tally_clang_backtrace_header target)
  execute_process(COMMAND gcc -print-file-name=include
    OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS ${gcc_include}/backtrace.h)
    message(FATAL_ERROR "backtrace.h not found in ${gcc_include} (GCC's libbacktrace)")
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/libbacktrace)
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${gcc_include}/backtrace.h ${root}/backtrace.h SYMBOLIC)
  target_include_directories(${target} SYSTEM INTERFACE ${root})
endfunction()
