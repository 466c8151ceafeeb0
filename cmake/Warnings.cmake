# Warnings for every target of the project; third-party code gets its own flags.
function(wallpaper_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
