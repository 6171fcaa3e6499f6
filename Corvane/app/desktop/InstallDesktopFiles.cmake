# Run by `cmake --install` (and by CPack): writes the desktop entry and the session-bus service
# file with the installed program's absolute path, quoted as each format asks, and installs
# them. Set before: CORVANE_DESKTOP_SOURCE, CORVANE_DESKTOP_WORK, CORVANE_BINDIR,
# CORVANE_DATADIR.
set(program "${CMAKE_INSTALL_PREFIX}/${CORVANE_BINDIR}/corvane")

# Desktop entry: an argument with a reserved character is quoted, with `"`, `` ` ``, `$` and `\`
# escaped inside; "%" is doubled so no field code is read; then the string type's own escape of
# `\`.
set(exec "${program}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" CORVANE_DESKTOP_EXEC "${exec}")

# Bus service: the bus splits Exec like a shell, so a path with a space or a quote is quoted.
set(CORVANE_SERVICE_EXEC "${program}")
if(CORVANE_SERVICE_EXEC MATCHES "[ \t\"'\\\\]")
  string(REGEX REPLACE "([\"\\\\])" "\\\\\\1" CORVANE_SERVICE_EXEC "${CORVANE_SERVICE_EXEC}")
  set(CORVANE_SERVICE_EXEC "\"${CORVANE_SERVICE_EXEC}\"")
endif()

# The window class Qt gives the main window: the application's name.
set(CORVANE_WM_CLASS Corvane)

configure_file("${CORVANE_DESKTOP_SOURCE}/com.vossikhq.Corvane.desktop.in" "${CORVANE_DESKTOP_WORK}/com.vossikhq.Corvane.desktop" @ONLY)
configure_file("${CORVANE_DESKTOP_SOURCE}/com.vossikhq.Corvane.service.in" "${CORVANE_DESKTOP_WORK}/com.vossikhq.Corvane.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CORVANE_DATADIR}/applications" TYPE FILE
     FILES "${CORVANE_DESKTOP_WORK}/com.vossikhq.Corvane.desktop")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CORVANE_DATADIR}/dbus-1/services" TYPE FILE
     FILES "${CORVANE_DESKTOP_WORK}/com.vossikhq.Corvane.service")
