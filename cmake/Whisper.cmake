# whisper.cpp from third_party/whisper.cpp (scripts/setup.sh fetches it): libwhisper with ggml's CPU
# backend, linked into the core, and its whisper-cli program, placed beside the executables.
#
# It is built once for every preset, optimised and without our sanitizer or warning flags (an
# ExternalProject does not inherit them), in one folder beside the presets' build folders. Each
# build asks that folder's Ninja to bring it up to date, which compiles nothing when nothing
# changed; a lock keeps two presets building at once from running it together.
include(ExternalProject)

set(LUMORA_WHISPER_SRC ${CMAKE_SOURCE_DIR}/third_party/whisper.cpp)
if(NOT EXISTS ${LUMORA_WHISPER_SRC}/include/whisper.h)
  message(FATAL_ERROR "whisper.cpp is missing from ${LUMORA_WHISPER_SRC}: run scripts/setup.sh")
endif()
set(LUMORA_WHISPER_BUILD ${CMAKE_SOURCE_DIR}/build-whisper.cpp)
find_program(LUMORA_FLOCK flock REQUIRED)
file(MAKE_DIRECTORY ${LUMORA_WHISPER_BUILD})

set(LUMORA_WHISPER_LIBS
  ${LUMORA_WHISPER_BUILD}/src/libwhisper.a
  ${LUMORA_WHISPER_BUILD}/ggml/src/libggml.a
  ${LUMORA_WHISPER_BUILD}/ggml/src/libggml-cpu.a
  ${LUMORA_WHISPER_BUILD}/ggml/src/libggml-base.a)
set(LUMORA_WHISPER_CLI_BUILT ${LUMORA_WHISPER_BUILD}/bin/whisper-cli)

ExternalProject_Add(whisper_cpp
  SOURCE_DIR ${LUMORA_WHISPER_SRC}
  BINARY_DIR ${LUMORA_WHISPER_BUILD}
  # The stamps of each preset stay in its own build folder.
  PREFIX ${CMAKE_BINARY_DIR}/whisper_cpp
  CMAKE_GENERATOR Ninja
  CONFIGURE_COMMAND ${LUMORA_FLOCK} ${LUMORA_WHISPER_BUILD}/.lock
    ${CMAKE_COMMAND} -G Ninja -S ${LUMORA_WHISPER_SRC} -B ${LUMORA_WHISPER_BUILD}
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_BUILD_EXAMPLES=ON
    -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF -DWHISPER_ALL_WARNINGS=OFF
    # Its own warnings are its authors' to mend; they would only bury ours in the build log.
    -DCMAKE_C_FLAGS=-w -DCMAKE_CXX_FLAGS=-w
    # ggml's own thread pool, not OpenMP: one less runtime for the sanitizers to misread.
    -DGGML_OPENMP=OFF -DGGML_CCACHE=OFF
  BUILD_COMMAND ${LUMORA_FLOCK} ${LUMORA_WHISPER_BUILD}/.lock
    ${CMAKE_COMMAND} --build ${LUMORA_WHISPER_BUILD} --target whisper-cli
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different ${LUMORA_WHISPER_CLI_BUILT}
    ${CMAKE_BINARY_DIR}/whisper-cli
  BUILD_BYPRODUCTS ${LUMORA_WHISPER_LIBS} ${LUMORA_WHISPER_CLI_BUILT}
    ${CMAKE_BINARY_DIR}/whisper-cli
  USES_TERMINAL_BUILD OFF)

# libwhisper for the in-process recognizer; its headers are system headers to our warnings. No
# target-level dependency: that would hold every compile of the core until whisper.cpp is built.
# The links depend on the library files, which the build step above names as its byproducts.
add_library(lumora_whisper INTERFACE)
target_include_directories(lumora_whisper SYSTEM INTERFACE
  ${LUMORA_WHISPER_SRC}/include ${LUMORA_WHISPER_SRC}/ggml/include)
target_link_libraries(lumora_whisper INTERFACE ${LUMORA_WHISPER_LIBS} Threads::Threads
  ${CMAKE_DL_LIBS} m)
