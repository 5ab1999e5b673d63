# Outside text is never a format: with the project's compile options, a log call whose format is a
# variable without arguments must not compile, and the same text passed through "%s" must. Run by
# CTest as a script:
#   cmake -DKYT_SOURCE_DIR=<top> -DKYT_BINARY_DIR=<dir> -DKYT_CXX=<compiler>
#         -DKYT_OPTIONS=<options joined by "|"> -P cmake/KytFormatCheck.cmake
foreach(v KYT_SOURCE_DIR KYT_BINARY_DIR KYT_CXX)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" options "${KYT_OPTIONS}")
set(dir "${KYT_BINARY_DIR}/format-check")
file(MAKE_DIRECTORY "${dir}")

function(compile name call out_rc out_text)
  file(WRITE "${dir}/${name}.cpp"
       "#include \"foundation/log.h\"\nvoid report(const char *text) { ${call}; }\n")
  execute_process(
    COMMAND ${KYT_CXX} -std=c++20 ${options} -I${KYT_SOURCE_DIR}/src -I${KYT_SOURCE_DIR}/include
            -fsyntax-only "${dir}/${name}.cpp"
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

compile(through_s "xlog(XLOG_ERROR, \"%s\", text)" good_rc good_text)
if(NOT good_rc EQUAL 0)
  message(FATAL_ERROR "a log call through \"%s\" does not compile:\n${good_text}")
endif()
compile(as_format "xlog(XLOG_ERROR, text)" bad_rc bad_text)
if(bad_rc EQUAL 0 OR NOT bad_text MATCHES "format-security")
  message(FATAL_ERROR "outside text used as a format compiles (rc ${bad_rc}):\n${bad_text}")
endif()
message(STATUS "outside text as a format is refused by the compiler")
