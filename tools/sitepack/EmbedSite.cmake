# tolvar_embed_site(<target> SITE_DIR <dir> SETTINGS <file> NAMESPACE <ns> [DEPENDS <targets or files>...])
#
# Packs every file under SITE_DIR into a static library <target> whose header "<target>.hpp" declares
# `const tolvar::site::Table& <ns>::table() noexcept`. The site is repacked when a file under SITE_DIR
# is added, removed or changed, or when SETTINGS changes. DEPENDS names anything that writes into
# SITE_DIR during the build (for example a step that copies bundles in).
function(tolvar_embed_site target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SITE_DIR;SETTINGS;NAMESPACE" "DEPENDS")
  foreach(required SITE_DIR SETTINGS NAMESPACE)
    if(NOT ARG_${required})
      message(FATAL_ERROR "tolvar_embed_site(${target}): ${required} is required")
    endif()
  endforeach()

  file(GLOB_RECURSE site_files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${ARG_SITE_DIR}/*")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  # The file list as a file, rewritten only when it changes: a removed file also triggers a repack.
  list(JOIN site_files "\n" site_list)
  file(CONFIGURE OUTPUT "${out_dir}/files.txt" CONTENT "${site_list}\n" @ONLY)

  set(source "${out_dir}/${target}.cpp")
  set(header "${out_dir}/include/${target}.hpp")
  set(stamp "${out_dir}/packed.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    BYPRODUCTS "${source}" "${header}"
    COMMAND tolvar_sitepack --site "${ARG_SITE_DIR}" --settings "${ARG_SETTINGS}" --namespace "${ARG_NAMESPACE}"
            --source "${source}" --header "${header}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS tolvar_sitepack ${site_files} "${out_dir}/files.txt" "${ARG_SETTINGS}" ${ARG_DEPENDS}
    COMMENT "Packing ${ARG_SITE_DIR} into ${target}"
    VERBATIM)
  add_library(${target} STATIC "${source}" "${header}" "${stamp}")
  target_include_directories(${target} PUBLIC "${out_dir}/include")
  target_link_libraries(${target} PUBLIC tolvar_site_table)
endfunction()
