# Compiles a target's files a few at a time, each batch as one translation
# unit: they share the same heavy headers (JSON, the standard library), which a
# batch then parses once. About half the compile time of the core, in every
# build. Helpers in unnamed namespaces must therefore have names of their own
# across the target's files.
option(WALLPAPER_UNITY_BUILD "Compile the core's files in batches" ON)
function(wallpaper_unity_build target)
  if(WALLPAPER_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
endfunction()
