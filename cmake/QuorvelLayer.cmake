# quorvel_public_headers(<target> <name> [<source-dir>])
#
# Gives <target> the include directory <build>/include/<name>, which holds nothing but a link named <name> to the
# library's source folder (by default the current one). "<name>/<header>.h" is then found only by targets that link
# <target>: a layer that includes another without naming it in target_link_libraries does not compile, while the
# headers stay beside their sources and keep their include spelling ("dfu/runner.h"). Exporting the common root of
# all folders instead would let any layer include any other.
function(quorvel_public_headers target name)
  if(ARGC GREATER 2)
    set(source_dir "${ARGV2}")
  else()
    set(source_dir "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(include_dir "${PROJECT_BINARY_DIR}/include/${name}")
  file(MAKE_DIRECTORY "${include_dir}")
  file(CREATE_LINK "${source_dir}" "${include_dir}/${name}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${include_dir}")
endfunction()
