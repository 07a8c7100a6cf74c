# The project version (project() in the top-level CMakeLists.txt) for sources, the public header
# and Windows modules.

if("${PROJECT_VERSION_PATCH}" STREQUAL "")
  message(FATAL_ERROR "project() needs a version of three parts, major.minor.patch")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZirirSstPreProcVersion.h.in
  ${CMAKE_BINARY_DIR}/generated/ZirirSstPreProcVersion.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZirirVersion.h.in
  ${CMAKE_BINARY_DIR}/generated/ZirirVersion.h @ONLY)
# ZirirSstPreProc.h includes the version header beside it, as it is installed; every target here
# finds it in the generated folder.
include_directories(${CMAKE_BINARY_DIR}/generated)
add_library(zirir_version INTERFACE)
target_include_directories(zirir_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

if(WIN32)
  enable_language(RC)
endif()

# Gives a Windows module a version resource: file and product version, product name, the file's
# description and its original name. Does nothing on other systems.
function(zirir_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(parts)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND parts 0)
    else()
      list(APPEND parts ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  string(REPLACE ";" "," ZIRIR_RC_VERSION_COMMAS "${parts}")
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(ZIRIR_RC_FILE_TYPE VFT_APP)
    set(ZIRIR_RC_FILE_NAME ${output_name}.exe)
  else()
    set(ZIRIR_RC_FILE_TYPE VFT_DLL)
    set(ZIRIR_RC_FILE_NAME ${output_name}.dll)
  endif()
  set(ZIRIR_RC_DESCRIPTION "${description}")
  set(ZIRIR_RC_INTERNAL_NAME ${output_name})
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
