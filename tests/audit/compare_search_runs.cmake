# Runs ostrel-search natively and on an emulated CPU (run_under_qemu.sh CPU), on the same small set with
# different thread counts, and requires the same figures that must not depend on the machine: every
# path's name, recall@10 and result hashes (ids, and the exact scores' bits), the results hash and an
# HNSW graph's hash. Times may differ. RUNNER "env" with CPU "OSTREL_SIMD_EXT_PATH=avx2" runs the second
# program natively on a forced ext path instead.
#   cmake -DPROGRAM=ostrel-search -DRUNNER=run_under_qemu.sh -DCPU=Haswell -DWORK=dir
#         "-DARGS=--base-size;3000;..." -DNATIVE_THREADS=3 -DEMULATED_THREADS=2 -P compare_search_runs.cmake
# Prints "qemu-x86_64 not found" or "has no ext library" (the test's skip expressions) where qemu is not
# installed or the program runs on the core library only (the PQ rows then need AVX-512).
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${WORK}")

function(run_program label json)
  execute_process(COMMAND ${ARGN} ${ARGS} --quiet --json "${json}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 77)
    message("${out}")
    return()
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label} run failed (exit ${rc}):\n${out}\n${err}")
  endif()
  message("${label} run:\n${out}")
endfunction()

run_program(native "${WORK}/native.json" "${PROGRAM}" --threads ${NATIVE_THREADS})
file(READ "${WORK}/native.json" native)
string(JSON library GET "${native}" library)
if(NOT library STREQUAL "ext")
  message("skipped: this ostrel-search has no ext library (it ran on ${library})")
  return()
endif()
run_program(emulated "${WORK}/emulated.json" "${RUNNER}" "${CPU}" "${PROGRAM}" --threads ${EMULATED_THREADS})
if(NOT EXISTS "${WORK}/emulated.json")
  return()  # skipped: qemu-x86_64 not found
endif()

file(READ "${WORK}/emulated.json" emulated)
string(JSON native_path GET "${native}" ext_path)
string(JSON emulated_path GET "${emulated}" ext_path)
message("ext path: native ${native_path}, ${CPU} ${emulated_path}")
if(emulated_path STREQUAL native_path AND native_path STREQUAL "avx512")
  message(FATAL_ERROR "${CPU} chose the avx512 path: the emulated CPU has AVX-512")
endif()

string(JSON count LENGTH "${native}" paths)
string(JSON emulated_count LENGTH "${emulated}" paths)
if(count EQUAL 0 OR NOT count EQUAL emulated_count)
  message(FATAL_ERROR "path rows: native ${count}, ${CPU} ${emulated_count}")
endif()
math(EXPR last "${count} - 1")
set(failures "")
foreach(i RANGE ${last})
  string(JSON name GET "${native}" paths ${i} name)
  # ids_hash is required (a report without hashes proves nothing); scores_hash where the path has one.
  foreach(field name recall_at_10 ids_hash scores_hash)
    string(JSON a ERROR_VARIABLE a_missing GET "${native}" paths ${i} ${field})
    string(JSON b ERROR_VARIABLE b_missing GET "${emulated}" paths ${i} ${field})
    if(field STREQUAL "ids_hash" AND a_missing)
      list(APPEND failures "${name}: no ids_hash in the report")
    elseif(NOT "${a_missing}" STREQUAL "${b_missing}" OR NOT "${a}" STREQUAL "${b}")
      list(APPEND failures "${name}: ${field} native '${a}' vs ${CPU} '${b}'")
    elseif(NOT a_missing)
      message("${name}: ${field} ${a} on both")
    endif()
  endforeach()
endforeach()
# The run's one-line hash, and the graph's where an index was built.
foreach(field results_hash "hnsw;graph_hash")
  string(JSON a ERROR_VARIABLE a_missing GET "${native}" ${field})
  string(JSON b ERROR_VARIABLE b_missing GET "${emulated}" ${field})
  if(NOT "${a_missing}" STREQUAL "${b_missing}" OR NOT "${a}" STREQUAL "${b}")
    list(APPEND failures "${field}: native '${a}' vs ${CPU} '${b}'")
  elseif(NOT a_missing)
    message("${field} ${a} on both")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "the runs differ:\n${text}")
endif()
