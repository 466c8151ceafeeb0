# Makes the user's guide page from its Markdown (cmake -P). Arguments (-D):
#   CMARK_GFM  the cmark-gfm program
#   MARKDOWN   the guide's Markdown
#   TEMPLATE   the page around it (packaging/guide.html.in)
#   OUTPUT     the HTML file to write
# The pictures the guide shows are copied by the build (cmake/Guide.cmake).
foreach(name CMARK_GFM MARKDOWN TEMPLATE OUTPUT)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "BuildGuide.cmake: ${name} not given")
  endif()
endforeach()
# No --unsafe: raw HTML in the Markdown is left out of the page.
execute_process(
  COMMAND "${CMARK_GFM}" --extension table --extension autolink --extension strikethrough "${MARKDOWN}"
  OUTPUT_VARIABLE GUIDE_BODY
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmark-gfm failed (${result}) on ${MARKDOWN}")
endif()
# A line break inside a paragraph shows as a blank, which Chinese text does
# not have between its characters: the break goes where both sides are
# Chinese (a non-ASCII character before it; inline tags, then a non-ASCII
# character after it). UTF-8 bytes: 80-BF end such a character, C2-F4 begin
# one. (The guide's code blocks hold no such line pairs.)
string(ASCII 128 continuation_first)
string(ASCII 191 continuation_last)
string(ASCII 194 lead_first)
string(ASCII 244 lead_last)
string(REGEX REPLACE
  "([${continuation_first}-${continuation_last}])\n((</?[a-z]+>)*[${lead_first}-${lead_last}])"
  "\\1\\2" GUIDE_BODY "${GUIDE_BODY}")
# The caption "下一张>>  频率(分)" has two blanks, which a browser would show as
# one.
string(REPLACE "&gt;&gt;  " "&gt;&gt;&nbsp; " GUIDE_BODY "${GUIDE_BODY}")
# The page's title is the guide's first heading.
file(STRINGS "${MARKDOWN}" first_heading REGEX "^# " LIMIT_COUNT 1 ENCODING UTF-8)
string(REGEX REPLACE "^# +" "" GUIDE_TITLE "${first_heading}")
configure_file("${TEMPLATE}" "${OUTPUT}.part" @ONLY)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
