# Checks that each program given holds one kind of Boost.Asio's threads, mutexes and events, the
# Win32 ones: a program that holds the POSIX ones as well was compiled from sources that read
# Asio's configuration in different orders, and shares its objects in two layouts.
# Usage: cmake -DNM=<nm> -DPROGRAMS=<a;b;...> -P one_thread_model.cmake
foreach(program IN LISTS PROGRAMS)
  execute_process(
    COMMAND ${NM} -C ${program}
    COMMAND grep -m 1 -E "boost::asio::detail::posix_(mutex|event|thread|tss_ptr|static_mutex)"
    OUTPUT_VARIABLE found
    RESULTS_VARIABLE results)
  # Checked first: grep ends the listing early when it finds one.
  if(found)
    message(FATAL_ERROR "${program} holds Asio's POSIX thread primitives, not only its Win32 "
                        "ones: ${found}")
  endif()
  list(GET results 0 listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${NM} could not list the symbols of ${program}")
  endif()
  message(STATUS "${program}: Asio's Win32 thread primitives only")
endforeach()
