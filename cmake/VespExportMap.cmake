# vesp_export_version_script(target HEADER <header> TEMPLATE <map.in>): links the shared
# library target with a version script made at build time from the export list of its
# exported header (write_export_map.cmake), so that only that list leaves the library.
set(VESP_WRITE_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/write_export_map.cmake)

function(vesp_export_version_script target)
  cmake_parse_arguments(E "" "HEADER;TEMPLATE" "" ${ARGN})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  add_custom_command(OUTPUT ${map}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${E_HEADER} -DTEMPLATE=${E_TEMPLATE} -DOUTPUT=${map}
            -P ${VESP_WRITE_EXPORT_MAP}
    DEPENDS ${E_HEADER} ${E_TEMPLATE} ${VESP_WRITE_EXPORT_MAP}
    COMMENT "Export list of ${target} from ${E_HEADER}"
    VERBATIM)
  add_custom_target(${target}_export_map DEPENDS ${map})
  add_dependencies(${target} ${target}_export_map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
endfunction()
