# quorvel_file_origin(<path> <variable> <out>)
#
# Where an embedded file came from, for the copyright file: the Debian package that holds it, with the source
# package and version that `apt-get source` fetches (the GPL's offer of source), or else the cache variable that
# named it.
function(quorvel_file_origin path variable out)
  set(text "Named by ${variable} at build time; not a file of a Debian package.")
  find_program(QUORVEL_DPKG_QUERY dpkg-query)
  if(QUORVEL_DPKG_QUERY)
    file(REAL_PATH "${path}" real)
    foreach(candidate "${path}" "${real}")
      execute_process(COMMAND ${QUORVEL_DPKG_QUERY} -S "${candidate}" OUTPUT_VARIABLE owner RESULT_VARIABLE status
        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(status EQUAL 0 AND owner MATCHES "^([^:,]+)(:[a-z0-9]+)?: ")
        set(package "${CMAKE_MATCH_1}")
        execute_process(COMMAND ${QUORVEL_DPKG_QUERY} -W "-f=\${Version} \${source:Package} \${source:Version}"
          "${package}" OUTPUT_VARIABLE versions RESULT_VARIABLE status ERROR_QUIET)
        if(status EQUAL 0 AND versions MATCHES "^([^ ]+) ([^ ]+) ([^ ]+)$")
          string(CONCAT text "From Debian's package ${package} ${CMAKE_MATCH_1}; its source:\n apt-get source "
            "${CMAKE_MATCH_2}=${CMAKE_MATCH_3}")
          break()
        endif()
      endif()
    endforeach()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
