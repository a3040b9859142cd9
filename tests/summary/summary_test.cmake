# The summary of a fixture run: counts, each skip's reason (GoogleTest's line after "Skipped", a skip
# script's last line, pytest's -rs lines, XML escapes undone), and the results file removed after reading.
file(COPY_FILE "${FIXTURE}" "${WORK}/results.xml")
execute_process(COMMAND "${SCRIPT}" "${WORK}/results.xml" OUTPUT_VARIABLE out RESULT_VARIABLE status)
set(want "test summary: 2 passed, 1 failed, 3 skipped (and 3 cases skipped inside tests that passed)
skipped tests, by reason:
      2  CPU lacks AVX-512 F/DQ/CD/BW/VL  (Dense.Width512, Bulk.Scores)
      1  valgrind not found (Debian package valgrind): skipped  (valgrind_dense_test)
cases skipped inside tests that passed, by reason:
      1  CPU lacks AVX-512 F/DQ/CD/BW/VL & the <512> rows  (in qemu_Haswell_pq_test)
      2  the core library needs AVX-512  (in python_tests)
")
if(NOT status EQUAL 0 OR NOT out STREQUAL want)
  message(FATAL_ERROR "status ${status}, output:\n${out}\nwanted:\n${want}")
endif()
if(EXISTS "${WORK}/results.xml")
  message(FATAL_ERROR "the results file was not removed")
endif()
