# zkctl panel: the web server, the page (embedded at build time) and the session.
# Included from tools/zkctl/CMakeLists.txt after the zkctl target exists.

find_package(Threads REQUIRED)

# The page, its script and its style, as a header of byte arrays.
set(panel_asset_files
  "${CMAKE_CURRENT_SOURCE_DIR}/panel/panel.html"
  "${CMAKE_CURRENT_SOURCE_DIR}/panel/panel.js"
  "${CMAKE_CURRENT_SOURCE_DIR}/panel/panel.css")
set(panel_assets_header "${CMAKE_CURRENT_BINARY_DIR}/generated/panel_assets.hpp")
add_custom_command(
  OUTPUT "${panel_assets_header}"
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${panel_assets_header}" "-DINPUTS=${panel_asset_files}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/panel/embed.cmake"
  DEPENDS ${panel_asset_files} "${CMAKE_CURRENT_SOURCE_DIR}/panel/embed.cmake"
  COMMENT "Embedding the panel's page"
  VERBATIM)

# What the session is built on and what its tests take apart: request checks, the
# server, the shared state. Winsock for the server on Windows.
if(WIN32)
  set(panel_platform panel_platform_win32.cpp)
else()
  set(panel_platform panel_platform_posix.cpp)
endif()
add_library(zkctl_panel_core STATIC panel_actions.cpp panel_http.cpp panel_state.cpp ${panel_platform})
target_include_directories(zkctl_panel_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(zkctl_panel_core PUBLIC zk_json Threads::Threads PRIVATE zk_warnings)
if(WIN32)
  target_link_libraries(zkctl_panel_core PUBLIC ws2_32 shell32)
endif()

target_sources(zkctl PRIVATE panel.cpp "${panel_assets_header}")
target_include_directories(zkctl PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated")
target_link_libraries(zkctl PRIVATE zkctl_panel_core)
