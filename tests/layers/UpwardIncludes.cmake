# An include that points to a higher layer fails to build, by either path:
#   - "VEQTandrel/<upper>/X.h" is not on a lower layer's include path (preprocessed as the layers are);
#   - "../<upper>/X.h" and the like are refused by the build's check (cmake/CheckLayerIncludes.cmake).
# Run by CTest: cmake -DCXX=<compiler> -DLAYERS=<layer include root> -DCHECK=<the check> -DWORK=<dir> -P ...
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(upper "VEQTandrel/app/LauncherText.h")

# Its own layer sees the header; the layers below, the nearest one included, do not.
foreach(layer app server core)
    file(WRITE "${WORK}/${layer}.cpp" "#include \"${upper}\"\n")
    execute_process(COMMAND "${CXX}" -std=c++20 -E -I "${LAYERS}/${layer}" "${WORK}/${layer}.cpp" -o "${WORK}/${layer}.i"
                    RESULT_VARIABLE result ERROR_VARIABLE error)
    if(layer STREQUAL "app")
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "the app layer does not see its own header ${upper}:\n${error}")
        endif()
    elseif(result EQUAL 0 OR NOT error MATCHES "LauncherText\\.h")
        message(FATAL_ERROR "the ${layer} layer sees ${upper} (exit ${result}):\n${error}")
    endif()
endforeach()

# Runs the build's check over a tree of one core file holding `line`; its exit status and message.
function(check_tree line resultVar errorVar)
    file(REMOVE_RECURSE "${WORK}/tree")
    file(WRITE "${WORK}/tree/core/Lower.cpp" "#include \"VEQTandrel/core/Lower.h\"\n${line}\n")
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${WORK}/tree" -P "${CHECK}"
                    RESULT_VARIABLE result ERROR_VARIABLE error)
    set(${resultVar} "${result}" PARENT_SCOPE)
    set(${errorVar} "${error}" PARENT_SCOPE)
endfunction()

check_tree("#include <vector>" result error)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the check refuses includes by the layer's own path:\n${error}")
endif()
foreach(line
        "#include \"../app/LauncherText.h\""
        "  #  include \"../../VEQTandrel/app/LauncherText.h\""
        "#include <../app/LauncherText.h>"
        "#include \"VEQTandrel/core/../app/LauncherText.h\""
        "#include \"/src/VEQTandrel/app/LauncherText.h\"")
    check_tree("${line}" result error)
    if(result EQUAL 0 OR NOT error MATCHES "core/Lower\\.cpp")
        message(FATAL_ERROR "the check lets through ${line} (exit ${result}):\n${error}")
    endif()
endforeach()
