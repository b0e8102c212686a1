# The NT image's toolchain: Debian's i686 MinGW-w64 cross compiler, used as
# compiler and linker only. No system is assumed (Generic): no C or C++
# runtime, no default libraries, no platform headers.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
# Nothing links without the image's own flags; the compiler check compiles only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(PCETHER_DLLTOOL i686-w64-mingw32-dlltool REQUIRED)
