# kv_common carries the language standard, warnings, sanitizers and Qt defines for every target.
add_library(kv_common INTERFACE)
target_compile_features(kv_common INTERFACE cxx_std_20)
target_compile_options(kv_common INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(kv_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_USE_QSTRINGBUILDER
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_FOREACH)
target_include_directories(kv_common INTERFACE ${PROJECT_SOURCE_DIR})

if(KV_SANITIZE)
  # A checked debug build is optimized a little, as the address checker's makers advise: at -O0
  # every local lives on the stack and every call stays, and the suite under the checkers took
  # about twice as long; -O1 keeps the frames and lines the reports name.
  target_compile_options(kv_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                         $<$<CONFIG:Debug>:-O1>)
  target_link_options(kv_common INTERFACE -fsanitize=address,undefined)
endif()
# Test code (the test binaries and their support libraries, marked KV_TEST_CODE in
# tests/CMakeLists.txt) may be compiled at an optimization level of its own, while every layer
# it tests keeps the build's. The tests' joined units are most of a build's compile time and
# run little of a suite's: under the sanitizers a unit of the simulator's tests took 115 s at
# -O1 and 58 s at -O0; in the normal build 72 s at -O2 and 42 s at -O1. The builds of
# scripts/test ask for it; a developer's build leaves it empty (the build type's level).
set(KV_TESTS_OPTIMIZE "" CACHE STRING "Optimization level of test code (0, 1, 2, g; empty: the build type's)")
if(NOT KV_TESTS_OPTIMIZE STREQUAL "")
  if(NOT KV_TESTS_OPTIMIZE MATCHES "^(0|1|2|3|g|s)$")
    message(FATAL_ERROR "KV_TESTS_OPTIMIZE must be 0, 1, 2, 3, g or s, not \"${KV_TESTS_OPTIMIZE}\"")
  endif()
endif()
if(KV_FUZZ)
  # Coverage feedback and sanitizers in every library a fuzz target links, not only in the
  # target's own source: without them the fuzzer is blind inside the parsers it drives.
  target_compile_options(kv_common INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(kv_common INTERFACE -fsanitize=address,undefined)
endif()
if(KV_TSAN)
  target_compile_options(kv_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kv_common INTERFACE -fsanitize=thread)
endif()

# Last of kv_common's options, so it comes after every other level on the compiler's line. Test
# code that does much of its suite's work itself (marked KV_TEST_CODE_BUSY) is never compiled
# below -O1.
if(NOT KV_TESTS_OPTIMIZE STREQUAL "")
  if(KV_TESTS_OPTIMIZE STREQUAL "0")
    set(kv_busy_level 1)
  else()
    set(kv_busy_level ${KV_TESTS_OPTIMIZE})
  endif()
  target_compile_options(kv_common INTERFACE
    $<$<BOOL:$<TARGET_PROPERTY:KV_TEST_CODE>>:-O$<IF:$<BOOL:$<TARGET_PROPERTY:KV_TEST_CODE_BUSY>>,${kv_busy_level},${KV_TESTS_OPTIMIZE}>>)
endif()

# Linking: lld, where the machine has it, links the many test binaries, each with its layers'
# debug information, in a fraction of the time of the default linker.
find_program(KV_LLD ld.lld)
if(KV_LLD)
  set(kv_linker_default lld)
else()
  set(kv_linker_default default)
endif()
set(KV_LINKER ${kv_linker_default} CACHE STRING "Linker for every binary: lld, gold, bfd, or default (the compiler's)")
if(NOT KV_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${KV_LINKER})
endif()

# Debug information: line tables only (-g1) where asked, as the builds of scripts/test ask.
# Sanitizer reports, failed checks and gdb's stacks of a hung child still name each frame's
# function, file and line; only the variables' descriptions go, which were about a quarter
# of each unit's compile time (17.9 s against 13.7 s of processor time for a joined unit of
# the SDK, -O2) and most of what the linker copies into every test binary.
option(KV_LINE_TABLES "Debug information of line tables only (-g1), for builds that are only tested" OFF)
if(KV_LINE_TABLES)
  foreach(config DEBUG RELWITHDEBINFO)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
  endforeach()
endif()

# Build speed. With KV_PCH every library and test binary compiles the Qt, standard and
# test-framework headers it uses most once, as a precompiled header, instead of once per
# source. Clang's precompiled header is small, the same at every build and saves about a
# sixth of each source's time here, so clang builds (the fuzz targets) use it by default.
# GCC's is 200 MB or more per target, saves nothing per source of this code and differs at
# every build, so no compiler-cache entry of a source that uses it would ever be found again:
# GCC builds leave it off unless asked. Measured from an empty cache (processor time, -O2 -g):
# two joined units of the SDK took 18.7 s and 24.2 s with it against 17.9 s and 19.0 s
# without, and making the header itself 21 s for each target, so it costs even a build that
# starts from nothing. Every build of scripts/test also joins
# each target's sources into a few larger units (KV_UNITY), which parse the shared headers and
# instantiate the shared templates once per unit instead of once per source; sources that do
# not compile that way are listed in cmake/KVUnity.cmake; so does the build of scripts/run. A
# developer's build (scripts/build) leaves it off, so each source still compiles by itself.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(kv_pch_default ON)
else()
  set(kv_pch_default OFF)
endif()
option(KV_PCH "Precompile the Qt and standard headers of each library and test binary" ${kv_pch_default})
option(KV_UNITY "Join each target's sources into larger units (the builds of scripts/test)" OFF)
if(KV_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # No header times inside the precompiled header, so the compiler cache can reuse what was
  # built with it.
  target_compile_options(kv_common INTERFACE -Xclang -fno-pch-timestamp)
endif()
set(KV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unit of a joined build")
# Joins every target, listed or not: how a new target is tried before it is listed.
option(KV_UNITY_ALL "Join every target's sources, not only the listed targets'" OFF)

set(kv_pch_core
  <QByteArray> <QString> <QStringList> <QList> <QHash> <QMap> <QSet> <QVariant> <QVariantMap>
  <QObject> <QPointer> <QMutex> <QThread> <QFile> <QDir> <QFileInfo> <QUrl> <QUrlQuery>
  <QJsonDocument> <QJsonObject> <QJsonArray> <QDateTime> <QTimer> <QCoreApplication>
  <QRegularExpression> <QCryptographicHash>
  <algorithm> <atomic> <chrono> <functional> <memory> <mutex> <optional> <utility> <vector>)
set(kv_pch_network <QHostAddress> <QTcpServer> <QTcpSocket> <QNetworkAccessManager> <QNetworkReply>
  <QNetworkRequest>)
set(kv_pch_gui <QColor> <QImage> <QPainter> <QWidget> <QApplication> <QLabel> <QMouseEvent>)
set(kv_pch_test <gtest/gtest.h> <gmock/gmock.h>)

# Precompiles the header sets named (core, network, gui, test) for one target.
function(kv_use_pch target)
  if(NOT KV_PCH)
    return()
  endif()
  set(headers)
  foreach(kind IN LISTS ARGN)
    list(APPEND headers ${kv_pch_${kind}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The header sets a target's libraries call for: network beside Qt Network, gui beside Qt
# Widgets or one of our GUI layers.
function(kv_pch_kinds out)
  set(kinds core)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "Qt6::Network|Qt6::WebSockets|^kv_sdk$|^kv_sim$|^kv_platform$")
      list(APPEND kinds network)
    endif()
    if(lib MATCHES "Qt6::Widgets|Qt6::Gui|^kv_ui$|^kv_media$|^kv_platform_gui$|^kv_app$|^kv_client$|_gui$|_media$")
      list(APPEND kinds gui)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES kinds)
  set(${out} ${kinds} PARENT_SCOPE)
endfunction()

# Joins the target's sources into units of KV_UNITY_BATCH_SIZE when KV_UNITY is on and
# cmake/KVUnity.cmake names the target, leaving out the sources it lists.
function(kv_use_unity target)
  if(NOT KV_UNITY)
    return()
  endif()
  set(listed ${KV_UNITY_TARGETS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND listed ${KV_UNITY_TARGETS_GCC})
  endif()
  if(NOT target IN_LIST listed AND NOT KV_UNITY_ALL)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH_SIZE})
  # Joined, a source's file-local test fixtures look to GCC like types of an included header.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}")
      continue()
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative IN_LIST KV_UNITY_SKIP_SOURCES)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

include(KVUnity)

# Our own layers among `libs` that exist: a layer whose folders hold nothing yet has no
# target, and linking its name would ask the linker for a library that was never built.
function(kv_existing_libs out)
  set(kept)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^kv_" AND NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND kept ${lib})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# One static library per layer, made of every source in the given folders. Folders are globbed
# when CMake configures; scripts/build configures again whenever a file is added or removed, so
# a build with nothing changed runs no step at all (not even a re-check of the folders).
function(kv_add_layer name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources
      ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND sources ${dir_sources})
  endforeach()
  # A layer whose folders hold nothing yet is left out; nothing can link it before it has code.
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  kv_existing_libs(libs ${ARG_LIBS})
  target_link_libraries(${name} PUBLIC kv_common ${libs})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  kv_pch_kinds(kinds ${ARG_LIBS})
  kv_use_pch(${name} ${kinds})
  kv_use_unity(${name})
endfunction()

# One test binary per folder of tests/, named after the folder (tests/sdk/core -> test_sdk_core).
# X11 runs the binary under its own Xvfb server (xcb platform) instead of the offscreen one,
# for suites that need a real X server: libVLC's video output, input injection, screen grabs.
function(kv_add_test_dir dir)
  cmake_parse_arguments(ARG "GUI;X11" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  file(GLOB sources ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "test_${dir}")
  if(ARG_GUI OR ARG_X11)
    set(main kv_test_main_gui)
  else()
    set(main kv_test_main)
  endif()
  add_executable(${name} ${sources} $<TARGET_OBJECTS:${main}>)
  kv_existing_libs(libs ${ARG_LIBS})
  target_link_libraries(${name} PRIVATE kv_test_support ${libs})
  if(ARG_GUI OR ARG_X11)
    target_link_libraries(${name} PRIVATE Qt6::Widgets)
  endif()
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  if(ARG_GUI OR ARG_X11)
    kv_pch_kinds(kinds ${ARG_LIBS} Qt6::Network Qt6::Widgets)
  else()
    kv_pch_kinds(kinds ${ARG_LIBS} Qt6::Network)
  endif()
  kv_use_pch(${name} ${kinds} test)
  kv_use_unity(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_X11)
    add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" $<TARGET_FILE:${name}>)
    set(platform xcb)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(platform offscreen)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=${platform};KV_CONFIG=${PROJECT_SOURCE_DIR}/tests/support/kvtest.conf")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
