# Shared compile settings for the project's own targets.

set(TAVRO_SANITIZER_FLAGS "")
if(TAVRO_SANITIZE AND TAVRO_TSAN)
  message(FATAL_ERROR "TAVRO_SANITIZE and TAVRO_TSAN cannot be combined")
endif()
if(TAVRO_SANITIZE)
  set(TAVRO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TAVRO_TSAN)
  set(TAVRO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # ThreadSanitizer does not model std::atomic_thread_fence, which Asio's fenced
  # blocks use; its scheduler's own mutexes carry the synchronisation.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
endif()
if(TAVRO_SANITIZER_FLAGS)
  add_compile_options(${TAVRO_SANITIZER_FLAGS})
  add_link_options(${TAVRO_SANITIZER_FLAGS})
endif()

# Warnings as errors on our code only; third-party headers come in as SYSTEM.
function(tavro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Our symbols stay inside the executable: none goes into its dynamic symbol
# table, so the dynamic linker has fewer to bind at start-up.
function(tavro_hidden target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# One library target per folder: every .cpp directly in the folder belongs to it.
function(tavro_library target)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                                                ${PROJECT_BINARY_DIR}/generated)
    tavro_warnings(${target})
    tavro_hidden(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                                                   ${PROJECT_BINARY_DIR}/generated)
  endif()
endfunction()

# Links a target privately or publicly depending on whether it is an interface library.
function(tavro_link target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
endfunction()

# One GoogleTest executable per test folder: every *_test.cpp in it.
function(tavro_test_suite name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${TAVRO_TEST_EXTRA_SOURCES})
  tavro_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE TAVRO_TESTDATA_DIR="${TAVRO_TESTDATA_DIR}"
                                             TAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
