# The rules of the layers below the command line, checked over the sources:
# nothing in src/base, src/home or src/commands reads the environment or
# writes to a standard stream. What an operation needs comes in its context
# and what it says goes back in its outcome; only src/cli/ talks to the
# process's environment and streams.
#
#   cmake -DZIB_SOURCE_DIR=<repository> -P tests/rules/layer_rules.cmake
#
# Every finding is printed as file:line: what, and the run fails when there
# is one. Comments are left out of the search; strings are not.

if(NOT ZIB_SOURCE_DIR)
  message(FATAL_ERROR "check_layer_rules: set ZIB_SOURCE_DIR to the repository")
endif()

# What must not appear, and why, as pairs of a regular expression and words.
set(rules
  "#[ \t]*include[ \t]*<iostream>" "includes a standard stream header"
  "std::(cout|cerr|clog|cin|wcout|wcerr|wclog|wcin)([^A-Za-z0-9_]|$)" "uses a standard stream"
  "(^|[^A-Za-z0-9_])(stdout|stderr|stdin)([^A-Za-z0-9_]|$)" "uses a standard stream"
  "(STDOUT|STDERR|STDIN)_FILENO|STD_(OUTPUT|ERROR|INPUT)_HANDLE" "uses a standard stream"
  "(^|[^A-Za-z0-9_])(printf|puts|perror)[ \t]*\\(" "writes to a standard stream"
  "getenv|GetEnvironmentVariable|ExpandEnvironmentStrings" "reads the environment"
  "(^|[^A-Za-z0-9_])(setenv|putenv|unsetenv|SetEnvironmentVariable)" "changes the environment"
)

set(findings "")
foreach(layer base home commands)
  file(GLOB_RECURSE sources
    "${ZIB_SOURCE_DIR}/src/${layer}/*.cpp" "${ZIB_SOURCE_DIR}/src/${layer}/*.h")
  list(SORT sources)
  foreach(source IN LISTS sources)
    # One list element a line: the characters that CMake's lists treat
    # apart (";" and brackets) are put aside first.
    file(READ "${source}" content)
    string(REPLACE ";" "<semicolon>" content "${content}")
    string(REPLACE "[" "<open>" content "${content}")
    string(REPLACE "]" "<close>" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    file(RELATIVE_PATH shown "${ZIB_SOURCE_DIR}" "${source}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      # The code of the line, without a comment after it.
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "^[ \t]*\\*" OR code MATCHES "^[ \t]*/\\*")
        continue()
      endif()
      set(rest ${rules})
      while(rest)
        list(POP_FRONT rest pattern why)
        if(code MATCHES "${pattern}")
          string(STRIP "${code}" code_shown)
          list(APPEND findings "${shown}:${number}: ${why}: ${code_shown}")
        endif()
      endwhile()
    endforeach()
  endforeach()
endforeach()

if(findings)
  list(LENGTH findings count)
  list(JOIN findings "\n" text)
  message(FATAL_ERROR
    "${text}\n"
    "${count} finding(s): below src/cli/ nothing reads the environment or writes to "
    "a standard stream; take what is needed from the Context, or move the code to src/cli/")
endif()
message(STATUS "layer rules: src/base, src/home and src/commands neither read the environment "
               "nor write to a standard stream")
