include(CMakePackageConfigHelpers)

set(PELORA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/pelora"
    CACHE STRING "Where the CMake package files are installed")

install(
  TARGETS pelora
  EXPORT peloraTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT pelora_runtime
          NAMELINK_COMPONENT pelora_development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT pelora_development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT pelora_runtime)

install(FILES ${PELORA_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/pelora"
        COMPONENT pelora_development)

install(
  EXPORT peloraTargets
  NAMESPACE pelora::
  DESTINATION "${PELORA_CMAKE_DIR}"
  COMPONENT pelora_development)

# The same package straight from the build tree: find_package(pelora) with
# pelora_DIR (or CMAKE_PREFIX_PATH) set to this build directory, before anything is installed.
export(
  EXPORT peloraTargets
  NAMESPACE pelora::
  FILE "${PROJECT_BINARY_DIR}/peloraTargets.cmake")

configure_package_config_file(
  cmake/peloraConfig.cmake.in "${PROJECT_BINARY_DIR}/peloraConfig.cmake"
  INSTALL_DESTINATION "${PELORA_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/peloraConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/peloraConfig.cmake"
              "${PROJECT_BINARY_DIR}/peloraConfigVersion.cmake"
        DESTINATION "${PELORA_CMAKE_DIR}" COMPONENT pelora_development)

# pkg-config wants absolute paths or paths relative to ${prefix}.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PELORA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PELORA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/pelora.pc.in "${PROJECT_BINARY_DIR}/pelora.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/pelora.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT pelora_development)
