# One fuzz smoke: every corpus input, then SECONDS of new ones. New inputs go to a fresh
# scratch folder so the checked-in corpus never changes.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(ENV{ASAN_OPTIONS} "detect_leaks=1:abort_on_error=0")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=1536 -close_fd_mask=1 -print_final_stats=1
          -artifact_prefix=${SCRATCH}/ ${EXTRA} ${SCRATCH} ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzzer failed (${rc}); the input is in ${SCRATCH}")
endif()
