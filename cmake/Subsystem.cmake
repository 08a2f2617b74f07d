# nd_subsystem(NAME DEPS dep...): a static library from every .cpp in the
# calling folder, named nd_NAME, with src/ as its include root. Every
# subsystem is also linked into the umbrella target nd_app.
add_library(nd_app INTERFACE)

function(nd_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(nd_${name} STATIC ${sources})
  target_include_directories(nd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(nd_${name} PUBLIC ${ARG_DEPS})
  target_link_libraries(nd_app INTERFACE nd_${name})
endfunction()
