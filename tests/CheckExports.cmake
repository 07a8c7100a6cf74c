# Compares the built module's export table (and, for the DLL, its import table) with the expected one.
set(expected
  "1 ZirirSstPreProcApiVersion"
  "2 ZirirSstPreProcGetConfig"
  "3 ZirirSstPreProcGetSize"
  "4 ZirirSstPreProcGetVersion"
  "5 ZirirSstPreProcInitialize"
  "6 ZirirSstPreProcProcess"
  "7 ZirirSstPreProcRelease"
  "8 ZirirSstPreProcSetConfig")
# System DLLs the library may import; nothing of MinGW's own runtime.
set(allowed_imports KERNEL32.dll msvcrt.dll ole32.dll)

if(MODE STREQUAL "windows")
  execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${MODULE}")
  endif()
  # The [Ordinal/Name Pointer] Table lists "[   0] +base[   1]  0000 Name".
  string(REGEX MATCHALL "\\[ *[0-9]+\\] \\+base\\[ *([0-9]+)\\] +[0-9a-f]+ +[A-Za-z0-9_@]+" rows "${dump}")
  set(actual "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE ".*\\+base\\[ *([0-9]+)\\] +[0-9a-f]+ +([A-Za-z0-9_@]+)" "\\1 \\2" entry "${row}")
    list(APPEND actual "${entry}")
  endforeach()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" name "${import}")
    string(STRIP "${name}" name)
    if(NOT name IN_LIST allowed_imports)
      message(FATAL_ERROR "unexpected import ${name}; allowed: ${allowed_imports}")
    endif()
    message(STATUS "imports ${name}")
  endforeach()
  if(NOT "KERNEL32.dll" IN_LIST allowed_imports OR imports STREQUAL "")
    message(FATAL_ERROR "no import table found")
  endif()
else()
  execute_process(COMMAND ${NM} -D --defined-only ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${MODULE}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${dump}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) (.+)$" "\\1;\\2" parts "${row}")
    list(GET parts 0 kind)
    list(GET parts 1 name)
    # Only code and data the module defines; the ELF loader's own markers are not exports.
    if(NOT kind MATCHES "^[TDBRVW]$" OR name MATCHES "^_(init|fini|edata|end|_bss_start)$")
      continue()
    endif()
    list(APPEND names "${name}")
  endforeach()
  list(SORT names)
  set(actual "")
  set(ordinal 0)
  foreach(name IN LISTS names)
    math(EXPR ordinal "${ordinal} + 1")
    list(APPEND actual "${ordinal} ${name}")
  endforeach()
endif()

if(NOT actual STREQUAL expected)
  string(REPLACE ";" "\n  " a "${actual}")
  string(REPLACE ";" "\n  " e "${expected}")
  message(FATAL_ERROR "export table differs\nexpected:\n  ${e}\nactual:\n  ${a}")
endif()
message(STATUS "export table matches: ${actual}")
