# cmake -DPROGRAMS=<program;...> -P CheckNoExports.cmake
# Fails when a program exports any function of its own code to the shared libraries it loads
# (the dynamic symbols it defines in its text, as nm lists them). The data it may still list are
# the libraries' own objects, copied into the program at link time.
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND nm -D --defined-only "${program}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm could not read ${program}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [TtWi] [^\n]*" exported "${symbols}")
  list(LENGTH exported count)
  if(count GREATER 0)
    list(SUBLIST exported 0 5 shown)
    list(JOIN shown "\n" shown)
    message(FATAL_ERROR "${program} exports ${count} functions, among them:\n${shown}")
  endif()
  message(STATUS "${program} exports no function")
endforeach()
