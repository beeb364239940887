# cmake --install: the tool, the module, the validator, the header, the manual
# page and the texts, under any prefix (cmake --install build/native --prefix
# DIR). Windows builds have no tool and no manual page.
include(GNUInstallDirs)
set(SEPIA_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/sepia CACHE STRING
    "Where the plug-in module is installed, under the prefix")

install(TARGETS sepia_module LIBRARY DESTINATION ${SEPIA_INSTALL_MODULEDIR})
foreach(program sepia sepia-validate)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/include/sepia/plugin_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sepia)
if(TARGET sepia)
  configure_file(${PROJECT_SOURCE_DIR}/doc/sepia.1 ${PROJECT_BINARY_DIR}/sepia.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/sepia.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# README.txt is the packages' template (scripts/package_readme.py fills in
# what the packaged binaries import); an install from the build gets it with
# the licence's name and a pointer to where the dependencies can be read.
set(LICENSE LICENSE)
set(RUNTIME_DEPENDENCIES
    "  (read them from the installed binaries: readelf -d, or objdump -p for a DLL)")
configure_file(${PROJECT_SOURCE_DIR}/doc/README.txt ${PROJECT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/README.txt
              ${PROJECT_SOURCE_DIR}/doc/HOST-AUTHORS.txt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sepia)
