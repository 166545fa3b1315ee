# Turns the page assets of web/ into one C++ source (byte arrays and a table by URL path), so the
# binary serves them without files beside it. Run in script mode:
#   cmake -DWEB_DIR=... -DOUT_CPP=... -DVERSION=... [-DCLASSIC_OUT=file] -P embed_web.cmake
# CLASSIC_OUT also writes the classic-script form of tokenbridge.js to a file of its own.

# URL path | file under web/ (or the classic form) | media type (every asset is UTF-8 text)
set(ASSETS
  "/|index.html|text/html"
  "/page.js|page.js|text/javascript"
  "/page.css|page.css|text/css"
  "/tokenbridge.js|tokenbridge.js|text/javascript"
  "/tokenbridge.classic.js|<classic>|text/javascript"
  "/tokenbridge.d.ts|tokenbridge.d.ts|text/plain"
  "/favicon.svg|favicon.svg|image/svg+xml"
  # Asked for by browsers on any page of the service that names no icon.
  "/favicon.ico|favicon.svg|image/svg+xml"
)

set(EXPORTS_MARKER "// -- module exports")

file(READ "${WEB_DIR}/tokenbridge.js" LIBRARY)
string(REGEX MATCH "const VERSION = '([^']*)'" _ "${LIBRARY}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "web/tokenbridge.js says version '${CMAKE_MATCH_1}', the project is ${VERSION}")
endif()

# The classic form: the module's text up to its exports, in a function scope, giving two globals.
string(FIND "${LIBRARY}" "${EXPORTS_MARKER}" MARKER_AT)
if(MARKER_AT EQUAL -1)
  message(FATAL_ERROR "web/tokenbridge.js has no '${EXPORTS_MARKER}' line")
endif()
string(SUBSTRING "${LIBRARY}" 0 ${MARKER_AT} LIBRARY_BODY)
set(CLASSIC "// Classic-script form of tokenbridge.js: defines the globals TokenBridge and TokenBridgeError.\n(function () {\n'use strict';\n${LIBRARY_BODY}globalThis.TokenBridge = TokenBridge;\nglobalThis.TokenBridgeError = TokenBridgeError;\n})();\n")
if(CLASSIC_OUT)
  file(WRITE "${CLASSIC_OUT}" "${CLASSIC}")
endif()

set(WORK_DIR "${OUT_CPP}.parts")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/classic.js" "${CLASSIC}")
file(READ "${WEB_DIR}/index.html" INDEX)
string(REPLACE "@TOKENBRIDGE_VERSION@" "${VERSION}" INDEX "${INDEX}")
file(WRITE "${WORK_DIR}/index.html" "${INDEX}")

set(ARRAYS "")
set(ROWS "")
set(N 0)
foreach(asset IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 url)
  list(GET parts 1 name)
  list(GET parts 2 type)
  if(name STREQUAL "<classic>")
    set(source "${WORK_DIR}/classic.js")
  elseif(name STREQUAL "index.html")
    set(source "${WORK_DIR}/index.html")
  else()
    set(source "${WEB_DIR}/${name}")
  endif()
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND ARRAYS "const unsigned char asset_${N}[] = {${bytes}0x00};\n")
  string(APPEND ROWS "    {\"${url}\", \"${type}; charset=utf-8\", asset_${N}, ${size}},\n")
  math(EXPR N "${N} + 1")
endforeach()

set(TEXT "// Generated from web/ by cmake/embed_web.cmake; do not edit.\n#include \"web_assets.h\"\n\nnamespace {\n\n${ARRAYS}\n}  // namespace\n\nconst web_asset_t web_assets[] = {\n${ROWS}};\nconst size_t web_asset_count = ${N};\n")
# Unchanged output keeps its time stamp, so nothing that includes it rebuilds.
if(EXISTS "${OUT_CPP}")
  file(READ "${OUT_CPP}" OLD)
  if(OLD STREQUAL TEXT)
    return()
  endif()
endif()
file(WRITE "${OUT_CPP}" "${TEXT}")
