# One-way layers the compiler enforces. There is no include directory at the
# source root: each library publishes its own headers, and only those, through
# an include directory of its own (build/layers/<library>/), which holds one
# symbolic link per header at the header's path from the source root. Code
# sees a header only when its target links the library that owns it, so an
# include that goes against the layers fails to compile ("No such file or
# directory") instead of building quietly.
#
# azd_publish_headers(target header...): headers are paths relative to the
# calling CMakeLists.txt; every header of a folder belongs to exactly one
# library. The links are remade at each configure, so a header taken off a
# list stops being visible.
function(azd_publish_headers target)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(header ${ARGN})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${target} publishes ${folder}/${header}, which does not exist")
    endif()
    get_filename_component(linkDir ${root}/${folder}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${linkDir})
    file(CREATE_LINK ${source} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()

# azd_use_headers_of(target library): lets target include the headers of
# library and of everything library links, without linking any of their code
# (for a module that reaches that code through a shared library instead).
function(azd_use_headers_of target library)
  set(pending ${library})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(dirs ${current} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      target_include_directories(${target} PRIVATE ${dirs})
    endif()
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
endfunction()
