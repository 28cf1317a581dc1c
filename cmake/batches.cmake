# The build's batches (see the top CMakeLists.txt): which targets compile
# sources, and which of their sources leave their batch.

# The targets that compile sources, of DIRECTORY and every folder below it.
function(korvane_compiled_targets out directory)
  set(found "")
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "UTILITY" AND NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    korvane_compiled_targets(below ${subdirectory})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A source whose time of change is later than the build folder's first
# configuration leaves its batch and compiles alone. The sources still in
# batches are dependencies of the configuration, so that a change to one of
# them configures again, in a fraction of a second, before the build takes
# it alone; a change to one already alone configures nothing. Called once
# every target is defined; generated sources are left where they are.
function(korvane_changed_files_alone)
  if(NOT DEFINED CACHE{KORVANE_BATCHED_SINCE})
    string(TIMESTAMP now "%s%f" UTC)
    set(KORVANE_BATCHED_SINCE ${now} CACHE INTERNAL "When this build folder was first configured")
  endif()
  korvane_compiled_targets(targets ${CMAKE_SOURCE_DIR})
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cxx|cc)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" generated)
      if(generated OR NOT EXISTS ${path})
        continue()
      endif()
      file(TIMESTAMP ${path} changed "%s%f" UTC)
      if(changed GREATER KORVANE_BATCHED_SINCE)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      endif()
    endforeach()
  endforeach()
endfunction()
