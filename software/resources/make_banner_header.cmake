# Runs the embedded dfu-util with -V (loading the libusb prepared beside it) and writes its output as a C string
# literal, with the line it prints at the end of a download that went through and the placeholder of its runpath that
# the tool fills in at extraction.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${LIBRARY_DIR} ${EMULATOR} ${DFU_UTIL} -V
  OUTPUT_VARIABLE banner RESULT_VARIABLE rc)
# A Windows program ends its lines with carriage returns, which the tool removes before it compares
string(REPLACE "\r" "" banner "${banner}")
if(NOT rc EQUAL 0 OR banner STREQUAL "")
  message(FATAL_ERROR "${DFU_UTIL} -V failed (${rc}); the embedded dfu-util cannot run here")
endif()
# The line dfu-util prints once a download has gone through to its end: a write counts as finished only with it, so
# a dfu-util ended from outside that still exits 0 is not taken for one that finished. Taken from the program itself,
# so that another release's words are the ones looked for.
file(STRINGS ${DFU_UTIL} download_done REGEX "^[A-Za-z ]*downloaded successfully$")
list(LENGTH download_done found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "${DFU_UTIL} holds ${found} lines saying a download went through, not one: a write could never "
    "be told finished")
endif()
string(REPLACE "\\" "\\\\" banner "${banner}")
string(REPLACE "\"" "\\\"" banner "${banner}")
string(REPLACE "\n" "\\n" banner "${banner}")
file(WRITE ${OUTPUT}.tmp "// Generated from the embedded dfu-util's -V output and its own words; do not edit.\n#pragma once\n"
  "#define QUORVEL_DFU_UTIL_BANNER \"${banner}\"\n"
  "#define QUORVEL_DFU_UTIL_DOWNLOAD_DONE \"${download_done}\"\n"
  "#define QUORVEL_DFU_UTIL_RUNPATH_PLACEHOLDER \"${RUNPATH_PLACEHOLDER}\"\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
