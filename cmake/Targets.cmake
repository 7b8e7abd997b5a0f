# Flags for the system's own targets (driver and tool): warnings as errors,
# and for the driver the kernel's C++ (no exceptions, no RTTI).
function(gorvane_system_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(GORVANE_DBG)
    target_compile_definitions(${target} PRIVATE DBG=1)
  else()
    target_compile_definitions(${target} PRIVATE DBG=0)
  endif()
endfunction()

function(gorvane_kernel_target target)
  gorvane_system_target(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
endfunction()
