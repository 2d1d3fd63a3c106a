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
  target_compile_options(kv_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kv_common INTERFACE -fsanitize=address,undefined)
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

# One static library per layer, made of every source in the given folders.
function(kv_add_layer name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS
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
endfunction()

# One test binary per folder of tests/, named after the folder (tests/sdk/core -> test_sdk_core).
# X11 runs the binary under its own Xvfb server (xcb platform) instead of the offscreen one,
# for suites that need a real X server: libVLC's video output, input injection, screen grabs.
function(kv_add_test_dir dir)
  cmake_parse_arguments(ARG "GUI;X11" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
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
