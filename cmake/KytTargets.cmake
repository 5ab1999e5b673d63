# Helpers that keep each subsystem's, test directory's and benchmark directory's CMake file short.
# Sources are found by glob, so adding a module means adding its .cpp file (re-run happens at build).

include(KytFloors)

# One static library per floor (KytFloors.cmake), kyt_<floor>, made of the .cpp files of the
# floor's folders and of its twins' objects; it links the floor below it and the outside libraries
# its modules use, never a floor above (kyt_floor refuses that). Folders hand in their sources with
# kyt_floor_sources and kyt_twin; src/CMakeLists.txt makes the libraries once every folder was read.

# kyt_floor_sources(<floor> [EXCLUDE <file>...]): every .cpp of the calling folder, except the
# EXCLUDE ones (its twins), goes into the floor's library.
function(kyt_floor_sources floor)
  cmake_parse_arguments(K "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(x IN LISTS K_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${x}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KYT_FLOOR_SOURCES_${floor} ${srcs})
endfunction()

# kyt_twin(<target> <floor> <source>...): a module that the tools replace by a null twin, a target
# of its own (an object library) whose objects the floor's library takes; a tool's build takes the
# null twin's objects instead.
function(kyt_twin target floor)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  set_property(GLOBAL APPEND PROPERTY KYT_FLOOR_TWINS_${floor} ${target})
endfunction()

# kyt_floor(<floor> [LINK <lib>...]): the floor's library from what its folders handed in. LINK
# names the floor below (kyt_<floor>) and outside libraries; a kyt_ library of the same or a
# higher floor is refused.
function(kyt_floor floor)
  cmake_parse_arguments(K "" "" "LINK" ${ARGN})
  list(FIND KYT_FLOORS ${floor} mine)
  foreach(lib IN LISTS K_LINK)
    if(lib MATCHES "^kyt_(.*)$" AND CMAKE_MATCH_1 IN_LIST KYT_FLOORS)
      list(FIND KYT_FLOORS ${CMAKE_MATCH_1} theirs)
      if(NOT theirs LESS mine)
        message(FATAL_ERROR "kyt_${floor} may not link ${lib}: floors link only downward")
      endif()
    endif()
  endforeach()
  get_property(srcs GLOBAL PROPERTY KYT_FLOOR_SOURCES_${floor})
  get_property(twins GLOBAL PROPERTY KYT_FLOOR_TWINS_${floor})
  add_library(kyt_${floor} STATIC ${srcs})
  target_include_directories(kyt_${floor} PUBLIC "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kyt_${floor} PUBLIC ${K_LINK} Threads::Threads)
  foreach(twin IN LISTS twins)
    target_sources(kyt_${floor} PRIVATE $<TARGET_OBJECTS:${twin}>)
    # The twin compiles against what its floor links.
    target_link_libraries(${twin} PUBLIC ${K_LINK} Threads::Threads)
  endforeach()
endfunction()

# The library a program links to have every floor: the top one, which links the rest downward.
set(KYT_ALL_FLOORS kyt_server)

# kyt_test_dir(<subsystem> [DATABASE <stem>...]): one GoogleTest executable per
# tests/<subsystem>/*_test.cpp, each test case registered with CTest under the label <subsystem>.
# The programs named under DATABASE (file stems, such as db_test) need the MariaDB server of the
# run: their tests require the CTest fixture kyt_mariadb (tests/support/mariadb.h).
function(kyt_test_dir subsystem)
  cmake_parse_arguments(K "" "" "DATABASE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${subsystem}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "${subsystem}_${stem}")
    add_executable(${exe} "${src}" $<TARGET_OBJECTS:kyt_sanitizer_options>
                   $<TARGET_OBJECTS:kyt_test_registered>)
    target_link_libraries(${exe} PRIVATE kyt_test_support ${KYT_ALL_FLOORS} GTest::gmock GTest::gtest_main)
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
# counter of allocs.cpp and the registration of rows and hooks (compiled once).
function(kyt_bench_dir)
  # With the allocation counter, the rows and hooks registered as the tests' programs have them.
  add_library(kyt_bench_allocs OBJECT "${CMAKE_CURRENT_SOURCE_DIR}/allocs.cpp"
              "${PROJECT_SOURCE_DIR}/tests/support/registered.cpp")
  target_include_directories(kyt_bench_allocs PRIVATE "${PROJECT_SOURCE_DIR}/include"
                             "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kyt_bench_allocs PUBLIC benchmark::benchmark)
  if(KYT_COUNT_LOCKS)
    target_compile_definitions(kyt_bench_allocs PRIVATE KYT_COUNT_LOCKS)
  endif()
  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp")
  foreach(src IN LISTS benches)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} "${src}")
    target_link_libraries(${stem} PRIVATE kyt_bench_allocs ${KYT_ALL_FLOORS} benchmark::benchmark_main)
  endforeach()
endfunction()
