# Assembles the program's pages in one folder, the one the asset packer reads:
#   cmake -DWEB=<web folder> -DOUT=<pages folder> -DNODE=<node>
#         -DWOFF2=<woff2_compress> -DFONTS=<name=font file;…> -P build_pages.cmake
# The hub and the chat page are copied byte for byte (the hub keeps its CR LF
# line ends); the main application is bundled by its own build. The fonts are
# the system's own font files (Debian's font packages), compressed to WOFF2
# and put in fonts/ of the hub and of the main application under fixed names.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(COPY ${WEB}/hub DESTINATION ${OUT})
file(COPY ${WEB}/chat DESTINATION ${OUT})

# Compressing takes a moment: a font is compressed again only when its
# source is newer than the kept result.
set(_font_work ${OUT}-fonts)
file(MAKE_DIRECTORY ${_font_work} ${OUT}/hub/fonts ${OUT}/fonts)
foreach(entry IN LISTS FONTS)
  string(REGEX MATCH "^([a-z0-9-]+)=(.+)$" _ ${entry})
  set(name ${CMAKE_MATCH_1})
  set(source ${CMAKE_MATCH_2})
  if(NOT name OR NOT EXISTS ${source})
    message(FATAL_ERROR "font ${entry} is missing: run scripts/install-deps (Debian's font packages)")
  endif()
  get_filename_component(ext ${source} LAST_EXT)
  set(kept ${_font_work}/${name}.woff2)
  if(NOT EXISTS ${kept} OR ${source} IS_NEWER_THAN ${kept})
    file(COPY_FILE ${source} ${_font_work}/${name}${ext})
    execute_process(COMMAND ${WOFF2} ${_font_work}/${name}${ext}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    file(REMOVE ${_font_work}/${name}${ext})
    if(NOT rc EQUAL 0 OR NOT EXISTS ${kept})
      message(FATAL_ERROR "compressing ${source} failed: ${err}")
    endif()
  endif()
  file(COPY_FILE ${kept} ${OUT}/hub/fonts/${name}.woff2)
  file(COPY_FILE ${kept} ${OUT}/fonts/${name}.woff2)
endforeach()
if(NOT EXISTS ${WEB}/main/node_modules/esbuild)
  message(FATAL_ERROR "the main application's npm packages are missing: run scripts/install-deps (npm ci in web/main)")
endif()
execute_process(COMMAND ${NODE} ${WEB}/main/build.mjs ${OUT}
                WORKING_DIRECTORY ${WEB}/main
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the main application failed")
endif()
