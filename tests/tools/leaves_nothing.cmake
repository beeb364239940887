# Runs a test program with TMPDIR set to a fresh folder and fails when the
# program leaves anything there. -D FOLDER=... -D PROGRAM=...
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${FOLDER}/" "${PROGRAM}"
                RESULT_VARIABLE status OUTPUT_QUIET)
file(GLOB left LIST_DIRECTORIES true "${FOLDER}/*" "${FOLDER}/.*")
file(REMOVE_RECURSE "${FOLDER}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${status}")
endif()
if(left)
  message(FATAL_ERROR "${PROGRAM} left behind: ${left}")
endif()
