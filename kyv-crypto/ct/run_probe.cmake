# The constant-time test: the probe's checks must run clean under memcheck, and its control (a
# deliberate branch on a secret) must be reported. Called with -DVALGRIND=... -DPROBE=...
set(_vg ${VALGRIND} --tool=memcheck --error-exitcode=99 --quiet)
execute_process(COMMAND ${_vg} ${PROBE} check RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "memcheck reported a dependence on a secret (or the probe failed): exit ${rc}")
endif()
execute_process(COMMAND ${_vg} ${PROBE} control RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE control_log)
if(NOT rc EQUAL 99)
  message(FATAL_ERROR "the control's secret branch went unreported: exit ${rc}\n${control_log}")
endif()
message("constant-time checks clean; the control's secret branch was reported")
