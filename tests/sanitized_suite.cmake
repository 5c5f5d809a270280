# Builds the project with sanitizers in a tree of its own and runs its tests there; any
# sanitizer report fails them, since the tests require an empty stderr.
# cmake -DSOURCE=... -DBINARY=... -DSANITIZER=address,undefined|thread -P sanitized_suite.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DBUILD_TESTING=ON
                  -DSOUNDCHECK_SANITIZER=${SANITIZER} -DCMAKE_BUILD_TYPE=RelWithDebInfo
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# As many jobs as there are cores this process may use (nproc: CMake's count of logical
# cores is the machine's, also where only some of them are given to the run).
execute_process(COMMAND nproc OUTPUT_VARIABLE jobs OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT jobs)
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
# Behind the sound tests that CTest runs beside it (nice 10): they keep their time, it
# only takes a little longer.
execute_process(COMMAND nice -n 10 ${CMAKE_COMMAND} --build ${BINARY} -j ${jobs} OUTPUT_QUIET
                COMMAND_ERROR_IS_FATAL ANY)

set(ENV{ASAN_OPTIONS} "detect_leaks=1")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
# The sound libraries are not built with ThreadSanitizer, and what they call is not watched
# (ignore_noninstrumented_modules): a report from libpulse's own thread (libcanberra's pulse
# backend runs one) took ThreadSanitizer's locks and then the loader's, while the device
# thread, closing a library in ALSA's configuration hooks, held the loader's and waited for
# ThreadSanitizer's, and the run hung (in Debian 13's root, 2 runs of its suite in 3).
set(ENV{TSAN_OPTIONS} "suppressions=${SOURCE}/tests/tsan.supp:ignore_noninstrumented_modules=1")
# A sanitizer's build is a slow machine: the recordings' joins are the plain build's to meet.
set(ENV{SOUNDCHECK_SANITIZED_SUITE} 1)
# The Windows build has no sanitizers, the plain-user run repeats end_to_end, the package
# and the Debian roots test programs built without them, and the crowd and the resource
# limits measure the real build's use of the machine (a sanitizer's own use of memory and
# time would swamp it: AddressSanitizer does not even start under an address-space limit),
# and the recording analysis runs no build at all (it is tested as it judges the plain one).
# The deep output measures how the real build keeps pace with a server filling a 1.4 s
# sink: ThreadSanitizer's build, beside the suite's other tests, fell behind there (a tone
# cut and one heard twice, in 2 of 2 runs, while it kept pace on an idle machine), which
# is a slow machine's fault for the plain build's tests to find, not a sanitizer's.
# Side by side, as scripts/test runs the plain suite (what cannot take neighbours says so).
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY} -j ${jobs} --output-on-failure
                  -E "^(windows_x86|end_to_end_unprivileged|crowd|limits|capture_analysis|deep_output)$" -LE "^(package|stacks)$"
                COMMAND_ERROR_IS_FATAL ANY)
