# The linker for every program of ours. Each test program links all the
# libraries with their debug information: ld.bfd takes about 8 s of CPU for
# one of them, lld about 2 s. lld, else mold, else gold; -DTW_LINKER= keeps
# the compiler's default.
if(NOT DEFINED TW_LINKER)
  include(CheckLinkerFlag)
  set(tw_found_linker "")
  foreach(ld lld mold gold)
    check_linker_flag(CXX "-fuse-ld=${ld}" TW_HAVE_LINKER_${ld})
    if(TW_HAVE_LINKER_${ld})
      set(tw_found_linker ${ld})
      break()
    endif()
  endforeach()
  set(TW_LINKER "${tw_found_linker}" CACHE STRING "Linker given to -fuse-ld= (empty: the compiler's default)")
endif()
if(TW_LINKER)
  add_link_options(-fuse-ld=${TW_LINKER})
endif()

# tw_strip_test_program(target): test programs are linked without the
# libraries' debug information: each one carried all of it, 100-270 MB a
# program and 12 GB a build tree, and writing it was most of a link
# (tw_test_core_metadata: 88 MB and 2.5 s of CPU with it, 7 MB and 1.5 s
# without). Debug builds keep it, for gdb; sanitizer builds link the
# libraries as shared ones, which keep their line tables for the reports.
# Since the link drops it, the test program's own sources are compiled
# without it too: -g cost 10-20% of a test unit's compile
# (tw_test_archives_0: 15.2 and 16.2 CPU-s with it, 14.0 without;
# tw_test_core_metadata_0: 31.3 and 33.8 with it, 27.8 and 24.5 without)
# for information nothing kept.
function(tw_strip_test_program target)
  if(NOT TW_SANITIZE)
    target_link_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wl,--strip-debug>)
  endif()
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-g0>)
endfunction()

function(tw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endfunction()

# tw_apply_flags(target): warnings and sanitizers shared by every target of
# ours but the test programs (tw_apply_test_flags). The AddressSanitizer and
# UndefinedBehaviorSanitizer build (make asan) is optimised with -O1: its
# unit tests ran about three times slower at -O0, longer than the compile
# saved. What it compiles is kept small on disk by linking the libraries as
# shared ones (tw_library_type).
function(tw_apply_flags target)
  tw_warnings(${target})
  if(TW_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    if(TW_SANITIZE MATCHES "address|undefined")
      target_compile_options(${target} PRIVATE -O1)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=${TW_SANITIZE})
  endif()
endfunction()

# tw_apply_test_flags(target): a test program's own sources are compiled
# alike in every build, the sanitizer build included, which only links them
# with the sanitizers' runtimes and the instrumented libraries. The compiler
# cache then serves them to the sanitizer build from the build CI runs just
# before it: compiling them again, instrumented, was half of that build
# (1,234 of 2,668 CPU-s). What the sanitizers watch is the code under test
# and the shared fixtures (tests/support); the tests' own reads and writes
# are still checked wherever they go through the C library's memory and
# string functions, which the runtime intercepts.
function(tw_apply_test_flags target)
  tw_warnings(${target})
  if(TW_SANITIZE)
    target_link_options(${target} PRIVATE -fsanitize=${TW_SANITIZE})
  endif()
endfunction()

# The kind of library every src/ folder becomes. Static, so the server is one
# program. A sanitizer build links them as shared libraries instead: every
# test program linked its own copy of all of them, instrumented, 130-330 MB a
# program and 19 GB a build tree, which filled the disk of a CI machine.
if(TW_SANITIZE)
  set(tw_library_type SHARED)
else()
  set(tw_library_type STATIC)
endif()

# tw_library_debug_info(target): the libraries of the default build
# (RelWithDebInfo) keep line tables (-g1), not full debug information:
# backtraces, sanitizer reports and profiles still name functions, files and
# lines, and their compile takes about a third less CPU, most of -g's cost at
# -O2 being the description of every type of every header again in each
# object. Test code is compiled without debug information (see
# tw_strip_test_program); the Debug build type keeps -g everywhere.
function(tw_library_debug_info target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

# Sources are compiled together, up to eight of one folder in one unit: much
# of a source's compile time goes to reading the same headers (the standard
# library, {fmt}, Boost.JSON, ours), which one unit reads once. Names at
# namespace scope, anonymous or static ones included, must then differ between
# the sources of one folder, as if the folder were one file (and between the
# small folders of one target, which are batched together). The units include
# the sources by their path below the root given (src/ or tests/), so they read
# the same in every checkout and the compiler cache serves them across them.
# -DTW_UNITY=OFF compiles every source on its own.
option(TW_UNITY "Compile the sources of each folder in batches" ON)
set(tw_unity_batch 8)
set(tw_unity_small 3)
# Folders whose sources each keep their own helpers under the same names, or
# declare namespaces that change what a neighbour's names mean: compiled one
# by one.
set(tw_unity_skip src/mirror/sbom)
# Targets whose folders are never batched together: every protocol handler
# names its own kEcosystem, registration and helpers alike.
set(tw_unity_folders_apart tw_handlers)

# tw_unity_sources(out root name srcs...): the sources to compile for target
# name: the units that batch the sources of each folder below root, followed
# by the sources themselves, which stay in the target for editors but are
# built through the units.
function(tw_unity_sources out root name)
  if(NOT TW_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(units)
  set(alone)
  set(batched)
  set(dirs)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${root} ${src})
    get_filename_component(dir ${rel} DIRECTORY)
    file(RELATIVE_PATH top ${TW_ROOT} ${src})
    get_filename_component(topdir ${top} DIRECTORY)
    if(topdir IN_LIST tw_unity_skip OR NOT src MATCHES "^${root}/")
      list(APPEND alone ${src})
    else()
      list(APPEND dirs ${dir})
      string(MAKE_C_IDENTIFIER "${dir}" key)
      list(APPEND tw_unity_in_${key} ${rel})
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  # Folders of one or two sources (most registry clients) are batched
  # together, in the order of their paths, rather than each making a unit of
  # its own; their names must then differ as if they were one folder.
  set(small)
  set(batches)
  foreach(dir ${dirs})
    string(MAKE_C_IDENTIFIER "${dir}" key)
    list(LENGTH tw_unity_in_${key} count)
    if(count LESS tw_unity_small AND NOT name IN_LIST tw_unity_folders_apart)
      list(APPEND small ${tw_unity_in_${key}})
    else()
      list(APPEND batches ${key})
    endif()
  endforeach()
  set(tw_unity_in__small ${small})
  if(small)
    list(APPEND batches _small)
  endif()
  set(i 0)
  foreach(key ${batches})
    set(body "")
    set(n 0)
    foreach(rel ${tw_unity_in_${key}})
      string(APPEND body "#include \"${rel}\"\n")
      math(EXPR n "${n} + 1")
      if(n EQUAL tw_unity_batch)
        set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${i}.cpp)
        file(CONFIGURE OUTPUT ${unit} CONTENT "${body}" @ONLY)
        list(APPEND units ${unit})
        set(body "")
        set(n 0)
        math(EXPR i "${i} + 1")
      endif()
    endforeach()
    if(n GREATER 0)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${i}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${body}" @ONLY)
      list(APPEND units ${unit})
      math(EXPR i "${i} + 1")
    endif()
  endforeach()
  if(batched)
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
  set(${out} ${units} ${alone} ${batched} PARENT_SCOPE)
endfunction()

# tw_library(name [TARGET t] [EXCLUDE sub ...] DEPS ...): one static library
# per src/<name> folder, every .cpp below it but those under the EXCLUDEd
# subfolders (which are targets of their own), headers included as
# "name/...". The target is tw_<name>, or tw_<t> for a nested folder.
function(tw_library name)
  cmake_parse_arguments(ARG "" "TARGET" "DEPS;EXCLUDE" ${ARGN})
  set(t ${name})
  if(ARG_TARGET)
    set(t ${ARG_TARGET})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${TW_ROOT}/src/${name}/*.cpp)
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${TW_ROOT}/src/${name}/${sub}/")
  endforeach()
  if(NOT srcs)
    set(srcs ${TW_ROOT}/cmake/empty.cpp)
  endif()
  tw_unity_sources(srcs ${TW_ROOT}/src tw_${t} ${srcs})
  add_library(tw_${t} ${tw_library_type} ${srcs})
  add_library(tarnwick::${t} ALIAS tw_${t})
  target_include_directories(tw_${t} PUBLIC ${TW_ROOT}/src)
  target_link_libraries(tw_${t} PUBLIC ${ARG_DEPS})
  tw_apply_flags(tw_${t})
  tw_library_debug_info(tw_${t})
  if(TW_SANITIZE)
    target_link_options(tw_${t} INTERFACE -fsanitize=${TW_SANITIZE})
  endif()
endfunction()

# tw_embed(target symbol file): compiles the bytes of file into target as
# `std::string_view tarnwick::embedded::symbol()`, regenerated when it changes.
function(tw_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAME=${symbol} -P ${TW_ROOT}/cmake/embed.cmake
    DEPENDS ${file} ${TW_ROOT}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# tw_embed_files(target symbol name path [name path ...]): embeds each file
# and defines `std::span<const tarnwick::web::EmbeddedFile>
# tarnwick::embedded::symbol()`, the (name, bytes) table of them in the
# order given, so a tree of assets ships inside the program.
function(tw_embed_files target symbol)
  set(decls "")
  set(rows "")
  set(i 0)
  set(args ${ARGN})
  list(LENGTH args n)
  while(i LESS n)
    list(GET args ${i} name)
    math(EXPR j "${i} + 1")
    list(GET args ${j} path)
    math(EXPR k "${i} / 2")
    tw_embed(${target} ${symbol}_${k} ${path})
    string(APPEND decls "std::string_view ${symbol}_${k}();\n")
    string(APPEND rows "    {\"${name}\", ${symbol}_${k}()},\n")
    math(EXPR i "${i} + 2")
  endwhile()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  file(WRITE ${out}.tmp "// Generated by tw_embed_files; do not edit.
#include <span>
#include <string_view>
#include \"web/ui/embedded.h\"
namespace tarnwick::embedded {
${decls}std::span<const web::EmbeddedFile> ${symbol}() {
  static const web::EmbeddedFile files[] = {
${rows}  };
  return files;
}
}  // namespace tarnwick::embedded
")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
  target_sources(${target} PRIVATE ${out})
endfunction()
