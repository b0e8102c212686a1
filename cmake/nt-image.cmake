# pcether.sys: the driver tree linked as an NT 3.5 kernel-mode image.
#
# Compiled freestanding against driver/platform and the compiler's own
# <stdint.h> alone (-nostdinc), linked with no runtime against import
# libraries that dlltool makes from the project's .def files, then finished by
# tools/image/postlink.py (INIT discardable, header fields pinned, checksum).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE PCETHER_NT_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${PCETHER_NT_COMPILER_INCLUDE}/stdint.h)
    message(FATAL_ERROR "no freestanding <stdint.h> in the compiler's include directory '${PCETHER_NT_COMPILER_INCLUDE}'")
endif()

set(PCETHER_NT_IMAGE_DIR ${PROJECT_SOURCE_DIR}/driver/image)
set(PCETHER_NT_IMPORT_LIBS)
foreach(dll NDIS HAL)
    set(lib ${PROJECT_BINARY_DIR}/lib${dll}.a)
    add_custom_command(OUTPUT ${lib}
        COMMAND ${PCETHER_DLLTOOL} --kill-at -d ${PCETHER_NT_IMAGE_DIR}/${dll}.def -l ${lib}
        DEPENDS ${PCETHER_NT_IMAGE_DIR}/${dll}.def
        COMMENT "Import library for ${dll} from ${dll}.def")
    list(APPEND PCETHER_NT_IMPORT_LIBS ${lib})
endforeach()
add_custom_target(pcether_nt_import_libs DEPENDS ${PCETHER_NT_IMPORT_LIBS})

# -march=i386: the image runs on any processor NT 3.5 runs on. No stack probes
# (they call a runtime helper); nothing the compiler would turn into a call.
set(PCETHER_NT_COMPILE_FLAGS
    -nostdinc -isystem ${PCETHER_NT_COMPILER_INCLUDE}
    -march=i386 -ffreestanding -mgeneral-regs-only -fno-asynchronous-unwind-tables
    -mno-stack-arg-probe -fno-tree-loop-distribute-patterns -fno-ident
    ${PCETHER_KERNEL_FLAGS} ${PCETHER_WARNINGS} -Wpedantic)

# Native subsystem, stdcall entry, base relocations kept, version fields of
# NT 3.1/3.5, no ASLR or NX flags, no timestamp (the build is reproducible).
set(PCETHER_NT_LINK_FLAGS
    -nostdlib -s
    -Wl,--subsystem,native -Wl,--image-base,0x10000
    -Wl,--major-os-version,3 -Wl,--minor-os-version,10
    -Wl,--major-subsystem-version,3 -Wl,--minor-subsystem-version,10
    -Wl,--disable-dynamicbase -Wl,--disable-nxcompat -Wl,--enable-reloc-section
    -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc -Wl,--no-insert-timestamp)

# An image: its sources, entry symbol and output name; a map beside it.
function(pcether_nt_image target name entry)
    add_executable(${target} ${ARGN})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} SUFFIX .sys)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE PCETHER_NT)
    target_compile_options(${target} PRIVATE ${PCETHER_NT_COMPILE_FLAGS})
    target_link_options(${target} PRIVATE ${PCETHER_NT_LINK_FLAGS}
        -Wl,--entry,${entry} -Wl,-Map,${PROJECT_BINARY_DIR}/${name}.map)
    target_link_libraries(${target} PRIVATE ${PCETHER_NT_IMPORT_LIBS})
    add_dependencies(${target} pcether_nt_import_libs)
    # A change to the post-link step relinks, so that the step runs again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PCETHER_NT_IMPORT_LIBS}
                 ${PROJECT_SOURCE_DIR}/tools/image/postlink.py ${PROJECT_SOURCE_DIR}/tools/image/pe.py)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/tools/image/postlink.py $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()

pcether_nt_image(pcether_image pcether _DriverEntry@8 ${PCETHER_DRIVER_SOURCES})

# Not shipped: an image that calls every routine driver/platform declares, so
# that its import list shows the .def files list those and no others.
pcether_nt_image(pcether_platform_imports platform-imports _PlatformImportsEntry@0
                 ${PCETHER_NT_IMAGE_DIR}/every_import.cpp)

# Not shipped: the simulator's table of the adapter record's 32-bit layout,
# checked at compile time against the record the image's compiler lays out.
add_library(pcether_nt_layout_check OBJECT ${PCETHER_NT_IMAGE_DIR}/adapter_layout_check.cpp)
target_include_directories(pcether_nt_layout_check PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(pcether_nt_layout_check PRIVATE PCETHER_NT)
target_compile_options(pcether_nt_layout_check PRIVATE ${PCETHER_NT_COMPILE_FLAGS})
