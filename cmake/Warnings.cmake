# Project-wide warning set; KEST_WERROR turns them into errors (CI and scripts/test do).
set(KEST_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough -Wmisleading-indentation -Wduplicated-cond
  -Wlogical-op -Wcast-qual)
if(KEST_WERROR)
  list(APPEND KEST_WARNINGS -Werror)
endif()

# Applies the warning set to one of our own targets (never to third-party sources).
function(kest_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KEST_WARNINGS}>)
endfunction()
