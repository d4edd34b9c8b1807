# tv_windows_resources(target DESCRIPTION text FILENAME name.exe)
# Gives a Windows program its resources: the application manifest (resource
# 1), the app's icon (icon group 1) and version information from
# TARVENHOLD_VERSION. Does nothing in other builds.
include_guard(GLOBAL)

function(tv_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(TV_RES "" "DESCRIPTION;FILENAME" "" ${ARGN})
  if(NOT TV_RES_DESCRIPTION OR NOT TV_RES_FILENAME)
    message(FATAL_ERROR "tv_windows_resources(${target}) needs DESCRIPTION and FILENAME")
  endif()

  # The version's numbers, four of them below 65536 as FILEVERSION wants; a
  # version that isn't numbers ("dev") counts as 0.0.0.0.
  set(TV_RES_VERSION "${TARVENHOLD_VERSION}")
  set(parts 0 0 0 0)
  if(TV_RES_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    string(REPLACE "." ";" given "${TV_RES_VERSION}")
    list(LENGTH given count)
    foreach(i RANGE 3)
      if(i LESS count)
        list(GET given ${i} part)
        string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")  # a leading zero would read as octal
        string(LENGTH "${part}" digits)
        if(digits GREATER 5 OR part GREATER 65535)
          message(FATAL_ERROR "TARVENHOLD_VERSION ${TV_RES_VERSION}: a Windows version number is at most 65535")
        endif()
        list(REMOVE_AT parts ${i})
        list(INSERT parts ${i} ${part})
      endif()
    endforeach()
  endif()
  list(JOIN parts "," TV_RES_NUMBERS)
  list(JOIN parts "." TV_RES_DOTTED)
  string(REPLACE "\"" "\"\"" TV_RES_VERSION "${TV_RES_VERSION}")
  get_filename_component(TV_RES_IDENTITY "${TV_RES_FILENAME}" NAME_WE)

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(TV_RES_ICON ${PROJECT_SOURCE_DIR}/desktop/icon/tarvenhold.ico)
  set(TV_RES_MANIFEST ${dir}/${TV_RES_IDENTITY}.manifest)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows.manifest.in ${TV_RES_MANIFEST} @ONLY)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows_resources.rc.in ${dir}/resources.rc @ONLY)
  # windres names no files it reads: rebuild when the icon or manifest changes.
  set_source_files_properties(${dir}/resources.rc PROPERTIES OBJECT_DEPENDS "${TV_RES_ICON};${TV_RES_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/resources.rc)
endfunction()
