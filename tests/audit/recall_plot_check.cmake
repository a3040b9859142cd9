# bench/recall_plot on ostrel-search's own JSON: the rows, the interpolated q/s at a recall the sweep
# reaches, a plot written under its name; and a report without sweep rows refused with a message.
#   cmake -DPROGRAM=ostrel-search -DPLOT=bench/recall_plot -DPYTHON=/usr/bin/python3 -DWORK=dir -P recall_plot_check.cmake
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${PYTHON}" -c "import matplotlib" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
if(missing)
  message("skipped: ${PYTHON} cannot import matplotlib (Debian python3-matplotlib)")
  return()
endif()
execute_process(COMMAND "${PROGRAM}" --index ivf --base-size 3000 --queries 30 --dim 16 --subspaces 4 --lists 16
                        --probe 1,2,4,16 --iterations 2 --rerank 20 --quiet --json "${WORK}/ivf.json"
                        --save-index "${WORK}/ivf.idx"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ostrel-search failed (exit ${rc}): ${err}")
endif()
file(REMOVE "${WORK}/plot.png")
execute_process(COMMAND "${PYTHON}" "${PLOT}" --target 0.8 --plot "${WORK}/plot.png" "${WORK}/ivf.json:ours"
                        "${WORK}/ivf.json:again"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK}/plot.png")
  message(FATAL_ERROR "recall_plot failed (exit ${rc}): ${err}")
endif()
if(NOT out MATCHES "\\| ours \\| probe \\| recall@10 \\| queries/s \\|" OR NOT out MATCHES "\\| again \\| [0-9.]+ \\| 1\\.00 \\|")
  message(FATAL_ERROR "recall_plot: no rows or no ratio in its output")
endif()
execute_process(COMMAND "${PYTHON}" "${PLOT}" "${WORK}/ivf.idx" RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(rc EQUAL 0 OR NOT err MATCHES "recall_plot: .*ivf.idx")
  message(FATAL_ERROR "recall_plot accepted a file that is not JSON (exit ${rc}): ${err}")
endif()
