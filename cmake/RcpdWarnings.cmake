# Compiler settings shared by every target of the project.
find_package(Threads REQUIRED)

set(RCPD_WARNINGS -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wno-format-nonliteral)

if(RCPD_SANITIZE)
  set(RCPD_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                     -fno-omit-frame-pointer)
  add_compile_options(${RCPD_SAN_FLAGS})
  add_link_options(${RCPD_SAN_FLAGS})
endif()

# Strict warnings for the project's own code (not for third-party test code).
function(rcpd_strict target)
  target_compile_options(${target} PRIVATE ${RCPD_WARNINGS})
endfunction()
