# Qt 6.4 for the desktop shell (src/app only). Without it the desktop application is left out.
find_package(Qt6 6.4 QUIET COMPONENTS Core Gui Widgets Network WebEngineCore WebEngineWidgets WebChannel)
if(Qt6_FOUND)
  qt_standard_project_setup()
else()
  message(STATUS "Qt 6 WebEngine not found: orvik-viewer (desktop) is not built")
endif()
