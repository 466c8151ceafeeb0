# Builds the installer with makensis (cmake -P). Arguments (-D): MAKENSIS, NSI,
# PRODUCT_NSH, VERSION, PROGRAM, ICON, DOCS_DIR, GUIDE_NSH, OUTFILE.
foreach(name MAKENSIS NSI PRODUCT_NSH VERSION PROGRAM ICON DOCS_DIR GUIDE_NSH OUTFILE)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "BuildInstaller.cmake: ${name} not given")
  endif()
endforeach()
# Written under a name of its own and renamed, so that a half-written or
# concurrently built installer is never seen under the real name.
string(RANDOM LENGTH 8 tag)
set(part "${OUTFILE}.${tag}.part")
execute_process(
  COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8
          "-DPRODUCT_NSH=${PRODUCT_NSH}" "-DVERSION=${VERSION}" "-DPROGRAM=${PROGRAM}"
          "-DICON=${ICON}" "-DDOCS_DIR=${DOCS_DIR}" "-DGUIDE_NSH=${GUIDE_NSH}"
          "-DOUTFILE=${part}" "${NSI}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${part}")
  message(FATAL_ERROR "makensis failed (${result}) on ${NSI}")
endif()
file(RENAME "${part}" "${OUTFILE}")
