# The layers' rules, checked on the sources:
#   cmake -DROOT=<project folder> -P cmake/CheckLayout.cmake
# - GTK, GDK, WebKit, JavaScriptCore, libsoup, libnotify and appindicator
#   headers are included only under src/framework/gtk/ and
#   src/framework/plugins/gui/; everything else reaches the desktop through
#   the framework's display-free headers.
# - Command arguments are bound into typed structs: no std::any in the IPC
#   machinery (src/framework/ipc/) or the program's commands (src/app/commands/).
# Every breach is listed with its file and line text; the check fails if
# there is one.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the project folder) is not set")
endif()

set(toolkit_include "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|gdk-pixbuf|gdkx|webkit2|webkit|JavaScriptCore|jsc|libsoup|libnotify|libayatana-appindicator|libappindicator)[-0-9.]*/")
set(toolkit_rooms "^src/framework/(gtk|plugins/gui)/")
set(binding_rooms "^src/(framework/ipc|app/commands)/")

file(GLOB_RECURSE sources LIST_DIRECTORIES false
  ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/src/*.h ${ROOT}/src/*.c ${ROOT}/src/*.inc
  ${ROOT}/plugins/*.cpp ${ROOT}/plugins/*.hpp)
set(breaches "")
foreach(file IN LISTS sources)
  file(RELATIVE_PATH rel ${ROOT} ${file})
  if(NOT rel MATCHES "${toolkit_rooms}")
    file(STRINGS ${file} hits REGEX "${toolkit_include}")
    foreach(hit IN LISTS hits)
      string(APPEND breaches "  ${rel}: toolkit header outside src/framework/gtk and src/framework/plugins/gui: ${hit}\n")
    endforeach()
  endif()
  if(rel MATCHES "${binding_rooms}")
    file(STRINGS ${file} hits REGEX "std::any([^_A-Za-z0-9]|$)|#[ \t]*include[ \t]*<any>")
    foreach(hit IN LISTS hits)
      string(APPEND breaches "  ${rel}: std::any in command binding: ${hit}\n")
    endforeach()
  endif()
endforeach()

if(breaches)
  message(FATAL_ERROR "layout rules broken:\n${breaches}")
endif()
list(LENGTH sources count)
message(STATUS "layout rules hold in ${count} source files")
