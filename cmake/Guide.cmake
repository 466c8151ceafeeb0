# The user's guide as a page the user can open: README.zh-CN.md made into
# guide/README.zh-CN.html (cmark-gfm), with the pictures it shows copied
# beside it under guide/docs/. The ZIP and the installer carry both.
find_program(CMARK_GFM cmark-gfm)
if(NOT CMARK_GFM)
  message(WARNING "cmark-gfm not found: run scripts/install-deps.sh for the guide page")
  set(CMARK_GFM cmark-gfm)
endif()

set(WALLPAPER_GUIDE_MARKDOWN ${PROJECT_SOURCE_DIR}/README.zh-CN.md)
set(WALLPAPER_GUIDE_DIR ${CMAKE_BINARY_DIR}/guide)
set(WALLPAPER_GUIDE_HTML ${WALLPAPER_GUIDE_DIR}/README.zh-CN.html)
# The pictures are those the guide names (`](docs/<file>.png)`); a new one is
# picked up when the guide changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WALLPAPER_GUIDE_MARKDOWN})
file(READ ${WALLPAPER_GUIDE_MARKDOWN} guide_text)
# (Matched without the bracket, which CMake's lists treat as grouping.)
string(REGEX MATCHALL "\\(docs/[A-Za-z0-9_.-]+\\.png\\)" picture_links "${guide_text}")
set(WALLPAPER_GUIDE_PICTURES "")
foreach(link IN LISTS picture_links)
  string(REGEX REPLACE "^\\(docs/(.*)\\)$" "\\1" picture "${link}")
  list(APPEND WALLPAPER_GUIDE_PICTURES ${picture})
endforeach()
list(REMOVE_DUPLICATES WALLPAPER_GUIDE_PICTURES)

set(guide_outputs ${WALLPAPER_GUIDE_HTML})
set(guide_commands
  COMMAND ${CMAKE_COMMAND} -DCMARK_GFM=${CMARK_GFM} -DMARKDOWN=${WALLPAPER_GUIDE_MARKDOWN}
          -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/guide.html.in -DOUTPUT=${WALLPAPER_GUIDE_HTML}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildGuide.cmake)
set(guide_sources "")
foreach(picture IN LISTS WALLPAPER_GUIDE_PICTURES)
  list(APPEND guide_outputs ${WALLPAPER_GUIDE_DIR}/docs/${picture})
  list(APPEND guide_sources ${PROJECT_SOURCE_DIR}/docs/${picture})
  list(APPEND guide_commands COMMAND ${CMAKE_COMMAND} -E copy
       ${PROJECT_SOURCE_DIR}/docs/${picture} ${WALLPAPER_GUIDE_DIR}/docs/${picture})
endforeach()

# The installer's list of the guide's files, for installing and removing them.
set(guide_nsh "!macro INSTALL_GUIDE\n  SetOutPath \"$INSTDIR\"\n  File \"${WALLPAPER_GUIDE_HTML}\"\n")
set(guide_nsh_remove "!macro REMOVE_GUIDE\n  Delete \"$INSTDIR\\README.zh-CN.html\"\n")
if(WALLPAPER_GUIDE_PICTURES)
  string(APPEND guide_nsh "  SetOutPath \"$INSTDIR\\docs\"\n")
endif()
foreach(picture IN LISTS WALLPAPER_GUIDE_PICTURES)
  string(APPEND guide_nsh "  File \"${WALLPAPER_GUIDE_DIR}/docs/${picture}\"\n")
  string(APPEND guide_nsh_remove "  Delete \"$INSTDIR\\docs\\${picture}\"\n")
endforeach()
string(APPEND guide_nsh "  SetOutPath \"$INSTDIR\"\n!macroend\n")
string(APPEND guide_nsh_remove "  RMDir \"$INSTDIR\\docs\"\n!macroend\n")
set(WALLPAPER_GUIDE_NSH ${CMAKE_BINARY_DIR}/packaging/guide-files.nsh)
file(CONFIGURE OUTPUT ${WALLPAPER_GUIDE_NSH} CONTENT "${guide_nsh}${guide_nsh_remove}" @ONLY)

add_custom_command(OUTPUT ${guide_outputs}
  ${guide_commands}
  DEPENDS ${WALLPAPER_GUIDE_MARKDOWN} ${guide_sources}
          ${PROJECT_SOURCE_DIR}/packaging/guide.html.in ${PROJECT_SOURCE_DIR}/cmake/BuildGuide.cmake
  COMMENT "Making the user's guide page README.zh-CN.html"
  VERBATIM)
add_custom_target(guide ALL DEPENDS ${guide_outputs})

install(FILES ${WALLPAPER_GUIDE_HTML} DESTINATION .)
foreach(picture IN LISTS WALLPAPER_GUIDE_PICTURES)
  install(FILES ${WALLPAPER_GUIDE_DIR}/docs/${picture} DESTINATION docs)
endforeach()
