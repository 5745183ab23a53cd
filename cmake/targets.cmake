# tw_apply_flags(target): warnings and sanitizers shared by every target of ours.
function(tw_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(TW_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${TW_SANITIZE})
  endif()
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
  add_library(tw_${t} STATIC ${srcs})
  add_library(tarnwick::${t} ALIAS tw_${t})
  target_include_directories(tw_${t} PUBLIC ${TW_ROOT}/src)
  target_link_libraries(tw_${t} PUBLIC ${ARG_DEPS})
  tw_apply_flags(tw_${t})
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
