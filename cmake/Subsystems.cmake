# Each subsystem is an OBJECT library built from the .cpp files of its folders
# (not recursive: a folder belongs to exactly one subsystem). All of them link
# into libvoxenta.so; the tests of a subsystem, from the same folders under
# tests/, form one GoogleTest executable.

set(VOXENTA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# vx_subsystem(NAME DIRS dir... [LIBS lib...])
function(vx_subsystem name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(srcs "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/sources/${dir}/*.cpp
      ${PROJECT_SOURCE_DIR}/sources/${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VOXENTA_SUBSYSTEMS ${name})
  set_property(GLOBAL PROPERTY VOXENTA_DIRS_${name} ${ARG_DIRS})
  if(NOT srcs)
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/sources)
  target_compile_options(${name} PRIVATE ${VOXENTA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(VOXENTA_PCH)
    target_precompile_headers(${name} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/sources/precompiled.h>)
    # ccache hashes the precompiled header itself only when it shows in the
    # preprocessed source.
    target_compile_options(${name} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-fpch-preprocess>)
  endif()
  if(VOXENTA_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VOXENTA_UNITY_BATCH})
  endif()
  set_property(GLOBAL APPEND PROPERTY VOXENTA_OBJECT_LIBS ${name})
endfunction()
