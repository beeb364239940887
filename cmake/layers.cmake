# Headers are included by their path from the top of the tree, as in
# "tone/apply_tone.h". There is no include path to the top itself: each
# folder gets an include root of its own in the build tree that holds a link
# to that folder alone, and a target adds the root of its own layer with
# sepia_layer_headers(). A file therefore reaches the headers of its own
# layer and of the targets it links, and an include that runs back up the
# layers does not compile.

# Sets `var` to the include root of `layer` (a folder below the top, such as
# tone or tests), making the root on first use.
function(sepia_layer_root var layer)
  string(REPLACE "/" "_" name ${layer})
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  set(link ${root}/${layer})
  if(NOT IS_SYMLINK ${link})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${link} SYMBOLIC)
  endif()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# Gives `target` the headers of `layer`, PUBLIC, PRIVATE or INTERFACE.
function(sepia_layer_headers target scope layer)
  sepia_layer_root(root ${layer})
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()
