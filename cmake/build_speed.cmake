# How long a build takes: a build may compile a target's files in batches of several at once
# (TOLVANE_UNITY), which changes nothing of what is compiled. The dev build compiles each file on
# its own, so a file that forgets an include of ours still fails to build there. There are no
# precompiled headers: measured, loading one cost each file more than it saved.
option(TOLVANE_UNITY "Compile in batches the files of the targets that allow it (unity build)" OFF)
set(TOLVANE_UNITY_BATCH 8 CACHE STRING "Files compiled together in a unity build")

# tolvane_build_speed(TARGET UNITY [ALONE file...]): the target's files can share one unit (no two
# of them define the same file-local name); ALONE names the files that a unity build leaves on
# their own: those whose cost is their own template instantiations (the Beast coroutines), which
# share nothing with the rest of a batch and would only lengthen the longest compilation.
function(tolvane_build_speed target)
  cmake_parse_arguments(arg "UNITY" "" "ALONE" ${ARGN})
  if(TOLVANE_UNITY AND arg_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${TOLVANE_UNITY_BATCH})
    if(arg_ALONE)
      set_source_files_properties(${arg_ALONE} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()
