# SPDX-License-Identifier: MIT
# After each ARM build of the shared library, prints what it costs on the
# camera: the size of a stripped copy against its budget, and the libraries it
# needs.  A figure to watch, not a check.  This file is also the script the
# build step runs (-P).
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${STRIP} --strip-all -o ${COPY} ${LIB} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "size report: ${STRIP} failed on ${LIB}")
    return()
  endif()
  file(SIZE ${COPY} bytes)
  # Where the bytes go: code, constant data (mostly the messages), and what
  # dynamic linking needs for every exported and imported symbol.
  execute_process(COMMAND ${OBJDUMP} -h ${COPY} OUTPUT_VARIABLE sections)
  set(code 0)
  set(constants 0)
  set(linking 0)
  string(REGEX MATCHALL "\n +[0-9]+ +[^ ]+ +[0-9a-f]+" rows "${sections}")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\n +[0-9]+ +([^ ]+) +([0-9a-f]+)$" "\\1;\\2" fields "${row}")
    list(GET fields 0 section)
    list(GET fields 1 hex)
    math(EXPR size "0x${hex}")
    if(section MATCHES "^[.](text|init|fini|plt)$")
      math(EXPR code "${code} + ${size}")
    elseif(section STREQUAL ".rodata")
      math(EXPR constants "${constants} + ${size}")
    elseif(section MATCHES "^[.](gnu[.]hash|dynsym|dynstr|gnu[.]version.*|rel[.].*|dynamic|got)$")
      math(EXPR linking "${linking} + ${size}")
    endif()
  endforeach()
  execute_process(COMMAND ${OBJDUMP} -p ${COPY} OUTPUT_VARIABLE dynamic)
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed_lines "${dynamic}")
  set(needed)
  foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE "NEEDED +" "" name "${line}")
    list(APPEND needed ${name})
  endforeach()
  list(JOIN needed " " needed)
  get_filename_component(name ${LIB} NAME)
  set(budget 54984)
  if(bytes GREATER budget)
    set(verdict "over the ${budget}-byte budget")
  else()
    set(verdict "within the ${budget}-byte budget")
  endif()
  message(STATUS "size report: ${name} stripped ${bytes} bytes, ${verdict} (code ${code}, "
                 "constant data ${constants}, dynamic linking ${linking}); NEEDED ${needed}")
  return()
endif()

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_STRIP AND CMAKE_OBJDUMP)
  # A target of its own: the library is made in another directory.
  add_custom_target(lensunit_size_report ALL
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:lensunit_eeprom> -DSTRIP=${CMAKE_STRIP}
            -DOBJDUMP=${CMAKE_OBJDUMP} -DCOPY=$<TARGET_FILE:lensunit_eeprom>.stripped
            -P ${CMAKE_CURRENT_LIST_FILE}
    VERBATIM)
  add_dependencies(lensunit_size_report lensunit_eeprom)
endif()
