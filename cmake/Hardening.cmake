# Warnings and hardening shared by every target of ours.
add_library(veq_build_flags INTERFACE)
target_compile_options(veq_build_flags INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
    -fstack-protector-strong)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(veq_build_flags INTERFACE -Wduplicated-cond -Wlogical-op)
endif()
# GCC 12 at -O3 (the Release build type) reports overlapping copies inside libstdc++'s own string
# concatenation (`"text" + std::string`), inlined into our code: a false positive of that release
# alone (GCC bugs 105329 and 105651). Off there only, so that -Werror holds for every build type.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(veq_build_flags INTERFACE -Wno-restrict)
endif()
if(VEQ_WERROR)
    target_compile_options(veq_build_flags INTERFACE -Werror)
endif()
if(NOT VEQ_SANITIZE AND NOT VEQ_FUZZ AND NOT VEQ_TSAN)
    target_compile_definitions(veq_build_flags INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
target_link_options(veq_build_flags INTERFACE -Wl,-z,relro,-z,now -Wl,--as-needed)

if(VEQ_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(VEQ_TSAN)
    # ThreadSanitizer does not model stand-alone fences, which Asio's fenced blocks use around each
    # handler; its queues are locked anyway, and the sanitizer follows those locks.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
    add_link_options(-fsanitize=thread)
endif()
if(VEQ_FUZZ)
    # Undefined behaviour stops the fuzzer at the input that caused it, whatever the environment says.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# GCC reports possible null dereferences inside inlined Asio internals (its scheduler and
# io_context), which no pragma or system-header rule silences. Source files built on Asio get this
# as a source property, which comes after the target's own warning flags.
set(VEQ_ASIO_SOURCE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-null-dereference>")
