# The tests that also run under ThreadSanitizer: every unit test and the
# concurrent integration tests (the lists are those of tests/CMakeLists.txt's
# discovery; empty while a program is not built).
foreach(test IN LISTS kb_unit_tests)
  set_tests_properties("${test}" PROPERTIES LABELS "unit;tsan")
endforeach()
foreach(test IN LISTS kb_concurrency_tests)
  set_tests_properties("${test}" PROPERTIES LABELS "integration;tsan")
endforeach()
