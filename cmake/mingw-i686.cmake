# Toolchain for Velfo.exe: 32-bit x86 Windows with mingw-w64's headers, import
# libraries and C runtime, which stand in for the platform's SDK, compiled by
# clang and linked by lld in its mingw mode, so that the program comes with
# CodeView debug information in a PDB beside it (build/win32/tool/Velfo.pdb).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(GORVANE_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${GORVANE_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${GORVANE_MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${GORVANE_MINGW_PREFIX}-windres)
# clang finds mingw-w64's headers and libraries under the sysroot, and gcc's
# own (libgcc, libstdc++) where mingw-w64's gcc keeps them: clang does not
# read Debian's version folder names ("12-win32").
set(CMAKE_SYSROOT /usr/${GORVANE_MINGW_PREFIX})
execute_process(COMMAND ${GORVANE_MINGW_PREFIX}-gcc -print-libgcc-file-name
                OUTPUT_VARIABLE GORVANE_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(GORVANE_GCC_LIBDIR "${GORVANE_LIBGCC}" DIRECTORY)

# CodeView and frame pointers (a debugger walks the stack of a crash through
# them), with the sources named from the tree's top, so that nothing of
# the folder the tree was built in reaches the image; lld writes the PDB,
# names it in the image by its file name alone (%_PDB%), and with /Brepro
# puts a hash of the image where the time stamp would be and makes the PDB's
# GUID from it: two builds of one tree give the same bytes.
get_filename_component(GORVANE_TOP "${CMAKE_CURRENT_LIST_DIR}/.." REALPATH)
set(CMAKE_C_FLAGS_INIT "-gcodeview -g -fno-omit-frame-pointer -ffile-prefix-map=${GORVANE_TOP}/= -fdebug-compilation-dir=. -fcoverage-compilation-dir=.")
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/relative-paths.sh ${GORVANE_TOP})
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/relative-paths.sh ${GORVANE_TOP})
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${GORVANE_GCC_LIBDIR} -fuse-ld=lld -Wl,--Xlink=/pdbaltpath:%_PDB% -Wl,--Xlink=/Brepro -Wl,--Xlink=/pdbsourcepath:C:\\\\src")

set(CMAKE_FIND_ROOT_PATH /usr/${GORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
