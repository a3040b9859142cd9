# A test that stands for a part left out because a package is missing: it fails, naming the package.
#   ostrel_simd_missing_package_test(TEST_NAME "What" debian-package)
function(ostrel_simd_missing_package_test name what package)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo
           "${what} was not found when this build was configured, so its tests were left out: install ${package} (Debian) and configure again")
  # The echo succeeds; the test must not.
  set_tests_properties(${name} PROPERTIES WILL_FAIL ON LABELS missing_package)
endfunction()
