include_guard(GLOBAL)

# lumo_add_gtest(NAME name SOURCES files... [LIBS libs...] [ENV VAR=VALUE...] [TIMEOUT seconds])
# A GoogleTest binary whose cases are discovered when ctest runs, each case in its own process with
# a fresh temporary home (see tests/support/TestMain.cpp).
function(lumo_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # A sanitizer build runs the end-to-end suites of LUMO_SANITIZE_E2E only: the others stay out of
  # its default build and its tests.
  if(LUMO_SANITIZE AND "e2e" IN_LIST T_LABELS AND NOT T_NAME IN_LIST LUMO_SANITIZE_E2E)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} lumo_test_support GTest::gtest GTest::gmock)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} lumo_test_support GTest::gtest GTest::gmock)
  # Programs that run GTK carry the "gtk" label, found from their sources: the sanitizer run checks
  # them without leak checking, since the toolkit leaks in modules it unloads at exit.
  if(NOT "e2e" IN_LIST T_LABELS AND NOT "gtk" IN_LIST T_LABELS)
    foreach(source ${T_SOURCES})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(STRINGS ${source} gtk_calls REGEX "gtk_[a-z_]+ *\\(" LIMIT_COUNT 1)
      if(gtk_calls)
        list(APPEND T_LABELS gtk)
        break()
      endif()
    endforeach()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(LUMO_SANITIZE)
    # Sanitized code runs slower.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# Adds a library to the ones lumo-tool links.
function(lumo_tool_link lib)
  set_property(GLOBAL APPEND PROPERTY LUMO_TOOL_LIBS ${lib})
endfunction()
