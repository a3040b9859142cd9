# GoogleTest for a cross build's target, built from Debian's googletest sources (package googletest,
# /usr/src/googletest, whose CMake project defines GTest::gtest and GTest::gtest_main); sets GTest_FOUND.
set(OSTREL_SIMD_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, for cross builds")
if(EXISTS ${OSTREL_SIMD_GTEST_SOURCE_DIR}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${OSTREL_SIMD_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(GTest_FOUND TRUE)
  message(STATUS "ostrel_simd: GoogleTest built for ${CMAKE_SYSTEM_PROCESSOR} from ${OSTREL_SIMD_GTEST_SOURCE_DIR}")
endif()
