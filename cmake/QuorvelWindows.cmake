# The Windows build, cross-built with the toolchain of scripts/build-windows-toolchain.sh: where its runtime libraries
# are, and Wine to run what it builds (the banner of the embedded dfu-util at build time, the tests under CTest).
if(NOT QUORVEL_WINDOWS_TOOLCHAIN)
  message(FATAL_ERROR "The Windows build needs the toolchain file of scripts/build-windows-toolchain.sh")
endif()
set(QUORVEL_QT_WINDOWS_DIR "${QUORVEL_WINDOWS_TOOLCHAIN}/qt")
# The MinGW-w64 runtime the compiler links against dynamically, as Qt's libraries do
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll OUTPUT_VARIABLE libstdcxx
  OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll OUTPUT_VARIABLE libgcc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
# The stack protector of the hardened build
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libssp-0.dll OUTPUT_VARIABLE libssp
  OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(QUORVEL_WINPTHREAD libwinpthread-1.dll PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(QUORVEL_MINGW_RUNTIME "${libstdcxx}" "${libgcc}" "${libssp}" "${QUORVEL_WINPTHREAD}")
foreach(dll IN LISTS QUORVEL_MINGW_RUNTIME)
  if(NOT IS_ABSOLUTE "${dll}" OR NOT EXISTS "${dll}")
    message(FATAL_ERROR "The MinGW-w64 runtime library '${dll}' is missing")
  endif()
endforeach()

find_program(QUORVEL_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(QUORVEL_WINESERVER wineserver64 wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(QUORVEL_WINE AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(QUORVEL_WINE_PREFIX "${PROJECT_BINARY_DIR}/wine")
  set(wine_dirs "${QUORVEL_QT_WINDOWS_DIR}/bin")
  foreach(dll IN LISTS QUORVEL_MINGW_RUNTIME)
    get_filename_component(dir "${dll}" DIRECTORY)
    list(APPEND wine_dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES wine_dirs)
  # Wine shows the machine's root as drive Z:
  list(TRANSFORM wine_dirs PREPEND "Z:")
  list(JOIN wine_dirs ";" QUORVEL_WINE_PATH)
  set(QUORVEL_WINE_QT_PLUGINS "Z:${QUORVEL_QT_WINDOWS_DIR}/plugins")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_BINARY_DIR}/wine-run")
endif()

# The resources of the executable (packaging/windows: icon, manifest, version information)
enable_language(RC)
# How the program is named on Windows: in its version information, the installer and the installed programs
set(QUORVEL_PRODUCT_NAME "Quorvel Firmware Upgrade Tool")
set(QUORVEL_PUBLISHER "Quorvel")
# Windows' version resource has four numbers
set(QUORVEL_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0")
if(NOT PROJECT_VERSION_PATCH STREQUAL "")
  set(QUORVEL_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
endif()

# Signing: with QUORVEL_SIGN_PKCS12 in the environment when the build is configured, every program and library the
# installation holds, dfu-util.exe in the executable's resources and the installer are signed with that certificate
# (packaging/windows/sign.sh; its password is read from QUORVEL_SIGN_PASSWORD as each file is signed, never stored).
set(QUORVEL_SIGN OFF)
if(DEFINED ENV{QUORVEL_SIGN_PKCS12} AND NOT "$ENV{QUORVEL_SIGN_PKCS12}" STREQUAL "")
  find_program(QUORVEL_OSSLSIGNCODE osslsigncode REQUIRED)
  set(QUORVEL_SIGN ON)
  message(STATUS "Signing with the certificate in $ENV{QUORVEL_SIGN_PKCS12}")
endif()
set(QUORVEL_SIGN_SCRIPT "${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh")
