# Warnings for every target of ours: call lockgate_warnings(<target>).
function(lockgate_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  if(LOCKGATE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # clang checks the lock annotations (server/MutexUnit.h) of what it builds.
  if(LOCKGATE_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()
