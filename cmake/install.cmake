# Installation: the shared libraries with their SONAME links, their headers, one CMake package
# (find_package(ostrel_simd CONFIG) -> ostrel_simd::ostrel_simd, ostrel_simd::ostrel_simd_ext) and a
# pkg-config file per library.
include(CMakePackageConfigHelpers)

set(OSTREL_SIMD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel_simd
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")

# Each library with its header and pkg-config file: both on x86-64, the ext library alone on aarch64.
# The include directory reaches each exported target once, from its INSTALL_INTERFACE.
if(OSTREL_SIMD_ARCH STREQUAL "aarch64")
  set(OSTREL_SIMD_INSTALLED_LIBRARIES ostrel_simd_ext)
else()
  set(OSTREL_SIMD_INSTALLED_LIBRARIES ostrel_simd ostrel_simd_ext)
endif()
install(TARGETS ${OSTREL_SIMD_INSTALLED_LIBRARIES} EXPORT ostrel_simd_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT development COMPONENT runtime)
foreach(library IN LISTS OSTREL_SIMD_INSTALLED_LIBRARIES)
  install(FILES ${PROJECT_SOURCE_DIR}/include/${library}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development)
endforeach()
install(EXPORT ostrel_simd_targets NAMESPACE ostrel_simd:: FILE ostrel_simdTargets.cmake
        DESTINATION ${OSTREL_SIMD_INSTALL_CMAKEDIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ostrel_simdConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ostrel_simdConfig.cmake
  INSTALL_DESTINATION ${OSTREL_SIMD_INSTALL_CMAKEDIR})
# The ABI changes only with the major version (the SONAME carries it).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrel_simdConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrel_simdConfig.cmake ${PROJECT_BINARY_DIR}/ostrel_simdConfigVersion.cmake
        DESTINATION ${OSTREL_SIMD_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so `cmake --install --prefix DIR`
# (which the configure step cannot know) still gives correct paths.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OSTREL_SIMD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(OSTREL_SIMD_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(OSTREL_SIMD_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(OSTREL_SIMD_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(library IN LISTS OSTREL_SIMD_INSTALLED_LIBRARIES)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${library}.pc.in ${PROJECT_BINARY_DIR}/${library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${library}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()
