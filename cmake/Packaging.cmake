# Install rules on the library, the platform library, the host and the reference effect, the files
# an integrator builds against (headers, import libraries, CMake package, pkg-config file), and the
# packages CPack makes from that install tree: a zip for Windows and a tarball for Linux. The
# Debian packages (debian/) are built by debhelper from the same rules.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(zirir_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZirirSstPreProc)
set(zirir_generated ${CMAKE_BINARY_DIR}/generated)

zirir_add_version_resource(ZirirSstPreProc "Speech-capture pre-processing library")
zirir_add_version_resource(zirir-host "Runs recordings through the speech-capture pre-processing library")

install(FILES ${CMAKE_SOURCE_DIR}/api/ZirirSstPreProc.h ${zirir_generated}/ZirirSstPreProcVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  set(ZIRIR_PACKAGE_SYSTEM Windows)
  set(zirir_doc_dir doc)
  install(TARGETS ZirirSstPreProc
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS zirir-host ZirirReferenceEffect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The MSVC-format import library, made from the module definition file as lib /def would.
  find_program(ZIRIR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  set(def ${CMAKE_SOURCE_DIR}/api/ZirirSstPreProc.def)
  set(msvc_lib ${zirir_generated}/ZirirSstPreProc.lib)
  if(ZIRIR_LLVM_DLLTOOL)
    add_custom_command(OUTPUT ${msvc_lib}
      COMMAND ${ZIRIR_LLVM_DLLTOOL} -m i386:x86-64 -d ${def} -l ${msvc_lib}
      DEPENDS ${def}
      COMMENT "MSVC import library ZirirSstPreProc.lib")
    add_custom_target(zirir_msvc_import_library ALL DEPENDS ${msvc_lib})
    install(FILES ${def} ${msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    install(CODE "message(FATAL_ERROR \"llvm-dlltool was not found: ZirirSstPreProc.lib, the MSVC import library, cannot be made\")")
  endif()
else()
  set(ZIRIR_PACKAGE_SYSTEM Linux)
  set(zirir_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/zirir-sst-preproc)
  # The effect is a plugin, not a library to link: it lies in the project's own module folder,
  # out of the loader's search path, and finds the platform library in the folder above.
  set(zirir_module_dir ${CMAKE_INSTALL_LIBDIR}/zirir-sst-preproc)
  install(TARGETS ZirirSstPreProc ZirirPlatform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS ZirirReferenceEffect LIBRARY DESTINATION ${zirir_module_dir})
  set_target_properties(ZirirReferenceEffect PROPERTIES INSTALL_RPATH "\$ORIGIN/..")
  install(TARGETS zirir-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/doc/zirir-host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The Slurm job script of zirir-host batch, which the Windows build's batch has no use for.
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/batch/zirir-batch.sbatch
    DESTINATION ${zirir_doc_dir}/examples)
  # What a Linux host calls in the platform library: COM, the debug listener, drive C.
  install(FILES ${CMAKE_SOURCE_DIR}/platform/ZirirPlatform.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # Installed, the host is in the program folder, the libraries it links and loads in the library
  # folder and the effect in the module folder.
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH bin_to_modules /${CMAKE_INSTALL_BINDIR} /${zirir_module_dir})
  set_target_properties(zirir-host PROPERTIES INSTALL_RPATH "\$ORIGIN/${bin_to_lib}")
  target_compile_definitions(zirir_host_core PRIVATE
    ZIRIR_HOST_INSTALLED_LIBRARY_DIR="${bin_to_lib}"
    ZIRIR_HOST_INSTALLED_MODULE_DIR="${bin_to_modules}")

  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH ZIRIR_PC_TO_PREFIX /${pc_dir} /)
  string(REGEX REPLACE "/$" "" ZIRIR_PC_TO_PREFIX "${ZIRIR_PC_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zirir-sst-preproc.pc.in
    ${zirir_generated}/zirir-sst-preproc.pc @ONLY)
  install(FILES ${zirir_generated}/zirir-sst-preproc.pc DESTINATION ${pc_dir})
endif()

file(RELATIVE_PATH ZIRIR_CONFIG_TO_PREFIX /${zirir_cmake_dir} /)
string(REGEX REPLACE "/$" "" ZIRIR_CONFIG_TO_PREFIX "${ZIRIR_CONFIG_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZirirSstPreProcConfig.cmake.in
  ${zirir_generated}/ZirirSstPreProcConfig.cmake @ONLY)
# On Windows the package's interface is the DLL's eight functions, which no release changes: a
# project that asks for an earlier major finds this one. On Linux a major changes the SONAMEs and
# the platform library's names, so only the major asked for will do.
if(WIN32)
  set(zirir_compatibility AnyNewerVersion)
else()
  set(zirir_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${zirir_generated}/ZirirSstPreProcConfigVersion.cmake
  COMPATIBILITY ${zirir_compatibility})
install(FILES ${zirir_generated}/ZirirSstPreProcConfig.cmake
  ${zirir_generated}/ZirirSstPreProcConfigVersion.cmake DESTINATION ${zirir_cmake_dir})

install(FILES ${CMAKE_SOURCE_DIR}/doc/integrating.md ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/LICENSE
  ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION ${zirir_doc_dir})
# The guide's hosts, as files an integrator builds.
install(FILES ${CMAKE_SOURCE_DIR}/examples/minimal-host.c ${CMAKE_SOURCE_DIR}/examples/minimal-host.cpp
  DESTINATION ${zirir_doc_dir}/examples)

# What every package must hold, checked in CPack's staging tree before it is packed.
set(CPACK_ZIRIR_REQUIRED_FILES
  ${CMAKE_INSTALL_INCLUDEDIR}/ZirirSstPreProc.h ${CMAKE_INSTALL_INCLUDEDIR}/ZirirSstPreProcVersion.h
  ${zirir_cmake_dir}/ZirirSstPreProcConfig.cmake
  ${zirir_cmake_dir}/ZirirSstPreProcConfigVersion.cmake
  ${zirir_doc_dir}/integrating.md ${zirir_doc_dir}/README.md ${zirir_doc_dir}/LICENSE
  ${zirir_doc_dir}/CHANGELOG.md ${zirir_doc_dir}/THIRD-PARTY-NOTICES.txt
  ${zirir_doc_dir}/examples/minimal-host.c ${zirir_doc_dir}/examples/minimal-host.cpp)
if(WIN32)
  list(APPEND CPACK_ZIRIR_REQUIRED_FILES
    ${CMAKE_INSTALL_BINDIR}/ZirirSstPreProc.dll ${CMAKE_INSTALL_BINDIR}/zirir-host.exe
    ${CMAKE_INSTALL_BINDIR}/ZirirReferenceEffect.dll
    ${CMAKE_INSTALL_LIBDIR}/ZirirSstPreProc.def ${CMAKE_INSTALL_LIBDIR}/libZirirSstPreProc.dll.a
    ${CMAKE_INSTALL_LIBDIR}/ZirirSstPreProc.lib)
else()
  set(so ${CMAKE_INSTALL_LIBDIR}/libZirirSstPreProc.so)
  set(platform_so ${CMAKE_INSTALL_LIBDIR}/libZirirPlatform.so)
  list(APPEND CPACK_ZIRIR_REQUIRED_FILES
    ${CMAKE_INSTALL_INCLUDEDIR}/ZirirPlatform.h ${CMAKE_INSTALL_MANDIR}/man1/zirir-host.1
    ${CMAKE_INSTALL_BINDIR}/zirir-host ${zirir_module_dir}/libZirirReferenceEffect.so
    ${so} ${so}.${PROJECT_VERSION_MAJOR} ${so}.${PROJECT_VERSION}
    ${platform_so} ${platform_so}.${PROJECT_VERSION_MAJOR} ${platform_so}.${PROJECT_VERSION}
    ${pc_dir}/zirir-sst-preproc.pc ${zirir_doc_dir}/examples/zirir-batch.sbatch)
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CheckPackageTree.cmake)

set(CPACK_PACKAGE_NAME ZirirSstPreProc)
set(CPACK_PACKAGE_VENDOR "The ZirirSstPreProc authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Speech-capture pre-processing library that hosts an audio effect")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# The packages carry no debug information; the build trees keep it.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  # The Debian packages come from debian/ (dpkg-buildpackage), which builds from these rules too.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
include(CPack)
