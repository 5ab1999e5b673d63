# Helpers that keep each subsystem's, test directory's and benchmark directory's CMake file short.
# Sources are found by glob, so adding a module means adding its .cpp file (re-run happens at build).

# kyt_subsystem(<target> [EXCLUDE <file>...] [LINK <lib>...])
# One static library from every .cpp of the calling directory, except the EXCLUDE ones (modules
# that tools replace by null twins are their own small targets).
function(kyt_subsystem target)
  cmake_parse_arguments(K "" "" "EXCLUDE;LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(x IN LISTS K_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${x}")
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${K_LINK} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KYT_LIBRARIES ${target})
endfunction()

# kyt_module(<target> <source>... [LINK <lib>...])
# A module that the tools replace by a null twin: its own small library beside its subsystem's
# (which lists it in EXCLUDE), linked into the server and the tests through the same group.
function(kyt_module target)
  cmake_parse_arguments(K "" "" "LINK" ${ARGN})
  add_library(${target} STATIC ${K_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${K_LINK} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KYT_LIBRARIES ${target})
endfunction()

# The subsystems call each other in both directions: executables link them as one group.
function(kyt_link_group out)
  get_property(libs GLOBAL PROPERTY KYT_LIBRARIES)
  list(JOIN libs "," joined)
  set(${out} "$<LINK_GROUP:RESCAN,${joined}>" PARENT_SCOPE)
endfunction()

# kyt_test_dir(<subsystem> [DATABASE <stem>...]): one GoogleTest executable per
# tests/<subsystem>/*_test.cpp, each test case registered with CTest under the label <subsystem>.
# The programs named under DATABASE (file stems, such as db_test) need the MariaDB server of the
# run: their tests require the CTest fixture kyt_mariadb (tests/support/mariadb.h).
function(kyt_test_dir subsystem)
  cmake_parse_arguments(K "" "" "DATABASE" ${ARGN})
  kyt_link_group(group)
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${subsystem}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "${subsystem}_${stem}")
    add_executable(${exe} "${src}" $<TARGET_OBJECTS:kyt_sanitizer_options>
                   $<TARGET_OBJECTS:kyt_test_drivers>)
    target_link_libraries(${exe} PRIVATE kyt_test_support ${group} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${exe} REUSE_FROM kyt_test_pch)
    set(fixture "")
    if(stem IN_LIST K_DATABASE)
      set(fixture FIXTURES_REQUIRED kyt_mariadb)
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${subsystem} TIMEOUT 300 ${fixture})
  endforeach()
endfunction()

# kyt_bench_dir(): one Google Benchmark program per bench/*_bench.cpp, each with the allocation
# counter of allocs.cpp and the protocol rows' registration (compiled once).
function(kyt_bench_dir)
  kyt_link_group(group)
  # With the allocation counter, the protocol rows registered as the tests' programs have them.
  add_library(kyt_bench_allocs OBJECT "${CMAKE_CURRENT_SOURCE_DIR}/allocs.cpp"
              "${PROJECT_SOURCE_DIR}/tests/support/drivers_registered.cpp")
  target_include_directories(kyt_bench_allocs PRIVATE "${PROJECT_SOURCE_DIR}/include"
                             "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kyt_bench_allocs PUBLIC benchmark::benchmark)
  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp")
  foreach(src IN LISTS benches)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} "${src}")
    target_link_libraries(${stem} PRIVATE kyt_bench_allocs ${group} benchmark::benchmark_main)
  endforeach()
endfunction()
