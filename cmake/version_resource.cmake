# sepia_version_resource(TARGET TYPE FILE_NAME DESCRIPTION): gives the
# Windows binary TARGET a version resource: product "Sepia", the project
# version, the copyright line, FILE_NAME as its original file name, TYPE
# DLL or APP, and DESCRIPTION with the build's width, e.g. "(32-bit)".
include_guard(GLOBAL)

function(sepia_version_resource target rc_type rc_file_name description)
  enable_language(RC)
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(rc_description "${description} (${bits}-bit)")
  get_filename_component(rc_internal_name ${rc_file_name} NAME_WE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
