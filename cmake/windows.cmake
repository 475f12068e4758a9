# Windows build settings, included by the top CMakeLists.txt when cross-building
# with cmake/mingw-w64-x86_64.cmake.

# Windows 10 APIs (IFileOpenDialog, GetAdaptersAddresses, WinHTTP, CNG).
# _POSIX_THREAD_SAFE_FUNCTIONS: localtime_r and gmtime_r from the mingw-w64 headers.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
  _POSIX_THREAD_SAFE_FUNCTIONS)

# The standard semaphores over the threads library's own (sem_t). Without a
# futex, GCC 12's atomic-wait semaphores can miss a wake-up, and a stop_token
# uses one when a stop request runs a waiter's callback while the waiter leaves
# its wait: a worker's stop then hung in join (seen under Wine, about one run
# in five). Everything is linked statically from these headers, so the
# different layout of std::binary_semaphore meets no other library.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

# nlohmann-json is header only: the build machine's copy serves the cross-build.
# Only its own folder is put on the include path (through a link in the build
# tree), never the host's whole /usr/include.
find_path(TAVRIN_HOST_NLOHMANN nlohmann/json.hpp PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TAVRIN_HOST_NLOHMANN)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
set(TAVRIN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TAVRIN_HOST_HEADERS})
if(NOT EXISTS ${TAVRIN_HOST_HEADERS}/nlohmann)
  file(CREATE_LINK ${TAVRIN_HOST_NLOHMANN}/nlohmann ${TAVRIN_HOST_HEADERS}/nlohmann SYMBOLIC)
endif()
add_library(tavrin_nlohmann INTERFACE)
target_include_directories(tavrin_nlohmann SYSTEM INTERFACE ${TAVRIN_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS tavrin_nlohmann)

set(TAVRIN_WINDOWS_LIBS ws2_32 secur32 crypt32 bcrypt winhttp iphlpapi psapi ole32 shell32 user32 uuid shlwapi)

# The POSIX back ends, replaced by their *_win.cpp counterparts.
set(TAVRIN_POSIX_ONLY_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/socket.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/tls.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/netif.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/procstat.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/opener.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/folder_picker.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/http_get.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/program.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/spawn.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/udp.cpp
  ${CMAKE_SOURCE_DIR}/src/util/encoding.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/launcher_opener.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/launcher_module.cpp)

# The program's manifest (UTF-8 as the process code page, so every narrow path
# and environment text is UTF-8 as on Linux; Windows 10 compatibility; DPI
# awareness) and its icon.
# Both carry the build's version.
set(TAVRIN_ICON ${CMAKE_SOURCE_DIR}/resources/assets/icon.ico)
set(TAVRIN_MANIFEST ${CMAKE_BINARY_DIR}/tavrin.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/tavrin.manifest.in ${TAVRIN_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/tavrin.rc.in ${CMAKE_BINARY_DIR}/tavrin.rc @ONLY)
set(TAVRIN_PROGRAM_RESOURCES ${CMAKE_BINARY_DIR}/tavrin.rc)
enable_language(RC)

# The installer, built with NSIS (makensis cross-builds Windows installers).
find_program(TAVRIN_MAKENSIS makensis NO_CMAKE_FIND_ROOT_PATH)
if(NOT TAVRIN_MAKENSIS)
  message(FATAL_ERROR "makensis not found: install nsis")
endif()

# build-win/tavrin.exe with resources/ beside it, the zip a user unpacks, and
# the installer build-win/tavrin-setup-<version>-x64.exe made from the same folder.
function(tavrin_windows_package)
  # A Windows GUI program: no console window, which would end Tavrin when closed.
  set_target_properties(tavrin PROPERTIES WIN32_EXECUTABLE ON)
  set(stage ${CMAKE_BINARY_DIR}/package/Tavrin)
  add_custom_target(tavrin_zip ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/package
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tavrin> ${stage}/tavrin.exe
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${stage}/resources
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/windows/LISEZMOI.txt ${stage}/LISEZMOI.txt
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/tavrin-windows-x64.zip
    COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package zip -q -r -X ${CMAKE_BINARY_DIR}/tavrin-windows-x64.zip Tavrin
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS tavrin tavrin_resources
    COMMENT "tavrin-windows-x64.zip")
  set(setup ${CMAKE_BINARY_DIR}/tavrin-setup-${PROJECT_VERSION}-x64.exe)
  add_custom_target(tavrin_installer ALL
    COMMAND ${TAVRIN_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage} -DICON=${TAVRIN_ICON}
      -DOUTFILE=${setup} ${CMAKE_SOURCE_DIR}/packaging/windows/tavrin.nsi
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/windows/tavrin.nsi
    COMMENT "tavrin-setup-${PROJECT_VERSION}-x64.exe")
  add_dependencies(tavrin_installer tavrin_zip)
endfunction()
