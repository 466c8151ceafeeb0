# Makes a multi-size .ico from an SVG: 16, 24, 32 and 48 px as bitmaps, 256 px
# as PNG (as Windows keeps its large icons).
find_program(RSVG_CONVERT rsvg-convert)
find_program(ICOTOOL icotool)

function(wallpaper_icon svg ico)
  if(NOT RSVG_CONVERT OR NOT ICOTOOL)
    message(FATAL_ERROR "The icon needs rsvg-convert (librsvg2-bin) and icotool (icoutils): "
                        "run scripts/install-deps.sh")
  endif()
  get_filename_component(dir "${ico}" DIRECTORY)
  set(commands "")
  set(bitmaps "")
  foreach(size 16 24 32 48 256)
    set(png "${dir}/icon-${size}.png")
    list(APPEND commands COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg})
    if(size EQUAL 256)
      set(large "--raw=${png}")
    else()
      list(APPEND bitmaps ${png})
    endif()
  endforeach()
  add_custom_command(OUTPUT "${ico}"
    ${commands}
    COMMAND ${ICOTOOL} -c -o ${ico} ${bitmaps} ${large}
    DEPENDS "${svg}"
    COMMENT "Drawing the icon ${ico}"
    VERBATIM)
endfunction()
