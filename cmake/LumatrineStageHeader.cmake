# Copies one public header into the staged tree of installed headers (build/include/lumatrine),
# where every header is included as <lumatrine/...>: its own includes of other public headers
# ("api/...", "platform/...", "include/lumatrine/...") are rewritten to that form. An include of a
# project header that is not public fails the build, so the installed set stays closed.
#
#   cmake -DSOURCE=<file> -DOUTPUT=<file> -DPUBLIC="<header;...>" -P LumatrineStageHeader.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${SOURCE}" text)
string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
foreach(line ${includes})
  string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" path "${line}")
  if(NOT path IN_LIST PUBLIC)
    message(FATAL_ERROR "${SOURCE}: the public header includes \"${path}\", which is not installed")
  endif()
  string(REGEX REPLACE "^include/lumatrine/" "" staged "${path}")
  string(REPLACE "${line}" "#include <lumatrine/${staged}>" text "${text}")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
