# kc_module_tests(<prefix> <dir> LIBS ... [TEST_DIRS ...])
# tests/unit_*.cpp   -> <prefix>_unit_tests    (label unit)
# tests/process_*.cpp -> <prefix>_process_tests (label process)
# tests/slow_*.cpp   -> <prefix>_slow_tests    (labels process;slow)
# tests/progs/*.cpp  -> one helper program per file, named after the file
# TEST_DIRS: the folders that hold the unit_, process_ and slow_ sources,
# when not <dir>/tests alone (a module whose layers keep their own tests).
function(kc_module_tests prefix dir)
  cmake_parse_arguments(A "" "" "LIBS;TEST_DIRS" ${ARGN})
  if(NOT A_TEST_DIRS)
    set(A_TEST_DIRS ${dir}/tests)
  endif()
  file(GLOB progs CONFIGURE_DEPENDS ${dir}/tests/progs/*.cpp)
  set(prog_targets)
  foreach(p ${progs})
    get_filename_component(pn ${p} NAME_WE)
    add_executable(${pn} ${p})
    target_link_libraries(${pn} PRIVATE ${A_LIBS} Threads::Threads)
    list(APPEND prog_targets ${pn})
  endforeach()
  foreach(kind unit process slow)
    set(srcs)
    foreach(td ${A_TEST_DIRS})
      file(GLOB found CONFIGURE_DEPENDS ${td}/${kind}_*.cpp)
      list(APPEND srcs ${found})
    endforeach()
    if(srcs)
      set(label ${kind})
      set(timeout 120)
      if(kind STREQUAL "slow")
        set(label process)
        set(extra slow)
        set(timeout 600)
      else()
        set(extra)
      endif()
      kc_add_gtest(${prefix}_${kind}_tests LABEL ${label} EXTRA_LABELS "${extra}"
                   TIMEOUT ${timeout} SOURCES ${srcs} LIBS ${A_LIBS})
      if(prog_targets)
        add_dependencies(${prefix}_${kind}_tests ${prog_targets})
      endif()
    endif()
  endforeach()
endfunction()

# Only what carries the library's export macro is exported: fewer symbols
# for the loader to look up and fewer pages to touch when a program starts.
function(kc_hidden_by_default target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Linker options of a shared library that cut the loader's work at start-up
# without changing what it does: an optimised symbol hash table and the
# compact form of relative relocations (glibc 2.36 and later read it).
function(kc_lean_loading target)
  target_link_options(${target} PRIVATE -Wl,-O1 -Wl,-z,pack-relative-relocs)
endfunction()
