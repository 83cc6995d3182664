# Assembles the program's pages in one folder, the one the asset packer reads:
#   cmake -DWEB=<web folder> -DOUT=<pages folder> -DNODE=<node> -P build_pages.cmake
# The hub and the chat page are copied byte for byte (the hub keeps its CR LF
# line ends); the main application is bundled by its own build.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(COPY ${WEB}/hub DESTINATION ${OUT})
file(COPY ${WEB}/chat DESTINATION ${OUT})
if(NOT EXISTS ${WEB}/main/node_modules/esbuild)
  message(FATAL_ERROR "the main application's npm packages are missing: run scripts/install-deps (npm ci in web/main)")
endif()
execute_process(COMMAND ${NODE} ${WEB}/main/build.mjs ${OUT}
                WORKING_DIRECTORY ${WEB}/main
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the main application failed")
endif()
