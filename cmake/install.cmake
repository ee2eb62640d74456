# What `cmake --install` puts in place for host developers:
#   include/quor32.h, include/quor32_status.h, include/quor32_text.h
#   Linux:   lib/libquor32.so -> libquor32.so.5 -> libquor32.so.5.18, lib/libquor32.a
#   Windows: bin/QUOR32.DLL, lib/libQUOR32.dll.a (import library), lib/libquor32.a
#   the tool: bin/quor (bin/quor.exe), and on Linux its manual page
#            share/man/man1/quor.1 (tools/CMakeLists.txt)
#   share/quor32/QUOR32.def (ordinals, for other toolchains' import libraries)
#   lib/cmake/quor32/ (find_package(quor32): quor32::quor32, quor32::quor32_static)
#   lib/pkgconfig/quor32.pc
# A Linux host linked through either finds libquor32.so without a library
# path: the CMake target carries its location, and the pkg-config file adds
# -Wl,-rpath to the installed library folder.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quor32)

install(FILES ${CMAKE_SOURCE_DIR}/include/quor32.h ${CMAKE_SOURCE_DIR}/include/quor32_status.h
              ${CMAKE_SOURCE_DIR}/include/quor32_text.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${QUOR_DEF} DESTINATION ${CMAKE_INSTALL_DATADIR}/quor32)
install(TARGETS quor32 quor32_archive
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(WIN32)
  # The import library that maps the decorated __stdcall names (the linker's
  # own one names them undecorated and stays in the build).
  install(FILES ${CMAKE_BINARY_DIR}/libQUOR32.dll.a DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(QUOR_PC_LIBS "-L\${libdir} -lQUOR32")
  set(QUOR_PC_STATIC_LIBS "-lbcrypt")
else()
  set(QUOR_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lquor32")
  set(QUOR_PC_STATIC_LIBS "")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/quor32.pc.in ${CMAKE_BINARY_DIR}/generated/quor32.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/quor32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/quor32Config.cmake.in
                              ${CMAKE_BINARY_DIR}/generated/quor32Config.cmake
                              INSTALL_DESTINATION ${QUOR_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/quor32ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/generated/quor32Config.cmake
              ${CMAKE_BINARY_DIR}/generated/quor32ConfigVersion.cmake
        DESTINATION ${QUOR_CMAKE_DIR})
