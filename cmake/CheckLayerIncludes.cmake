# Fails when a file of the library includes by a path that climbs with ".." or starts at the root.
# Each layer's include directory shows only the layers below it, but a quoted include is looked up
# beside the including file first, so such a path would reach any layer. The build runs this before
# compiling the layers (VEQTandrel/CMakeLists.txt):
#   cmake -DSOURCE_DIR=<the library's folder> [-DSTAMP=<file touched on success>] -P CheckLayerIncludes.cmake
file(GLOB_RECURSE files "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(offending "")
foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./|[^\">]*/\\.\\./|/)")
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
    foreach(line ${lines})
        string(STRIP "${line}" line)
        string(APPEND offending "\n  ${name}: ${line}")
    endforeach()
endforeach()
if(offending)
    message(FATAL_ERROR "An include climbs out of its layer:${offending}\n"
                        "Include by \"VEQTandrel/<layer>/<file>.h\": a layer sees only itself and the layers below it.")
endif()
if(STAMP)
    file(TOUCH "${STAMP}")
endif()
