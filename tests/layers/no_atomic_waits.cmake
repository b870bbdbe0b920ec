# No source waits through libstdc++'s atomic wait: std::latch, std::barrier,
# the semaphores, and std::stop_callback (whose removal waits on one).
# MinGW's libstdc++ 12 implements that wait with a condition variable it
# notifies without taking the waiter's mutex, so a wake-up can come between
# the waiter's check and its sleep and be lost: the thread sleeps for ever.
# It hung a test under Wine. Mutex and CondVar (base/mutex.h) do not have
# the fault; tests/support/start_line.h stands in for std::latch.
#
# Every source is scanned, tests and tools too: they run on Windows as well.
#
#   cmake -DSOURCE_DIR=<source root> -P no_atomic_waits.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR must name the source root")
endif()

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*<(latch|barrier|semaphore|stop_token)>")
set(name_pattern "std::(latch|barrier|counting_semaphore|binary_semaphore|stop_token|stop_source|stop_callback|condition_variable_any)([^a-z_]|$)")

# A control: patterns that stopped matching would pass every tree.
foreach(sample "#include <latch>" "  std::binary_semaphore done{0};" "void Run(std::stop_token stop);")
  if(NOT sample MATCHES "${include_pattern}" AND NOT sample MATCHES "${name_pattern}")
    message(FATAL_ERROR "the check is broken: its patterns miss \"${sample}\"")
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/source_files.cmake")
azd_source_files(files)
list(LENGTH files scanned)
if(scanned EQUAL 0)
  message(FATAL_ERROR "the check is broken: it found no source under ${SOURCE_DIR}")
endif()

set(offences "")
foreach(file ${files})
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "std::|#[ \t]*include")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line MATCHES "^//")
      continue()
    endif()
    if(line MATCHES "${include_pattern}" OR line MATCHES "${name_pattern}")
      string(APPEND offences "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(offences)
  message(FATAL_ERROR "waits that can sleep for ever on Windows; use Mutex and CondVar (base/mutex.h) "
    "or tests/support/start_line.h instead:${offences}")
endif()
message(STATUS "${scanned} sources scanned; none waits through libstdc++'s atomic wait")
