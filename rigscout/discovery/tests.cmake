# The engine's behaviour tests. They run between hosts of the shared rig
# (tests/rig), each test in a process of its own with a rig of its own, so
# ctest -j can run them side by side.
foreach(suite transport listener discover)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${suite}_test.cc)
    add_executable(discovery_${suite}_test ${suite}_test.cc)
    target_link_libraries(discovery_${suite}_test discovery rig_harness GTest::gtest_main)
    gtest_discover_tests(discovery_${suite}_test TEST_PREFIX "discovery." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endif()
endforeach()
