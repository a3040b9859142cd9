# The ext library's function list (src/ext/functions.def) as CMake reads it: OSTREL_SIMD_EXT_FUNCTIONS,
# the exported names in list order, and the audits' symbol list OSTREL_SIMD_EXT_SYMBOL_LIST, written
# into the build tree from tests/audit/ext_exported_symbols.txt (the path queries, the load-time
# choice, the imports), one line per row of the list with its class and one per path (ext_paths.cmake).
set(ext_functions_def ${PROJECT_SOURCE_DIR}/src/ext/functions.def)
file(READ ${ext_functions_def} ext_functions_text)
string(REGEX MATCHALL "\nOSTREL_EXT_FN\\([a-z0-9_]+, [a-z0-9_]+," ext_function_rows "${ext_functions_text}")
set(OSTREL_SIMD_EXT_FUNCTIONS "")
set(ext_symbol_lines "")
foreach(row IN LISTS ext_function_rows)
  string(REGEX MATCH "OSTREL_EXT_FN\\(([a-z0-9_]+), ([a-z0-9_]+)," _ "${row}")
  list(APPEND OSTREL_SIMD_EXT_FUNCTIONS ostrel_${CMAKE_MATCH_1})
  string(APPEND ext_symbol_lines "ostrel_${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
endforeach()
if(OSTREL_SIMD_EXT_FUNCTIONS STREQUAL "")
  message(FATAL_ERROR "${ext_functions_def}: no OSTREL_EXT_FN row")
endif()
file(READ ${PROJECT_SOURCE_DIR}/tests/audit/ext_exported_symbols.txt ext_symbol_text)
set(OSTREL_SIMD_EXT_SYMBOL_LIST ${PROJECT_BINARY_DIR}/ext_exported_symbols.txt)
file(CONFIGURE OUTPUT ${OSTREL_SIMD_EXT_SYMBOL_LIST}
     CONTENT "${ext_symbol_text}\n# From src/ext/functions.def:\n${ext_symbol_lines}\n# From cmake/ext_paths.cmake:\n${OSTREL_SIMD_EXT_PATH_AUDIT_LINES}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ext_functions_def}
             ${PROJECT_SOURCE_DIR}/tests/audit/ext_exported_symbols.txt ${CMAKE_CURRENT_LIST_FILE})
