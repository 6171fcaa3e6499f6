# corvane_render_svg(OUTPUT <png> SOURCE <svg> SIZE <pixels>)
# Makes a PNG of an SVG at build time with the small Qt Svg program corvane_svg_to_png, so
# bitmaps are drawn from their vector source and never committed.
add_executable(corvane_svg_to_png ${CMAKE_CURRENT_LIST_DIR}/SvgToPng.cpp)
target_link_libraries(corvane_svg_to_png PRIVATE Qt6::Gui Qt6::Svg)

function(corvane_render_svg)
  cmake_parse_arguments(ARG "" "OUTPUT;SOURCE;SIZE" "" ${ARGN})
  get_filename_component(folder "${ARG_OUTPUT}" DIRECTORY)
  # A sanitizer build's leak report about Qt's process-wide caches must not fail the build.
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
            $<TARGET_FILE:corvane_svg_to_png> "${ARG_SOURCE}" "${ARG_OUTPUT}" ${ARG_SIZE}
    DEPENDS corvane_svg_to_png "${ARG_SOURCE}"
    COMMENT "Rendering ${ARG_OUTPUT}"
    VERBATIM)
endfunction()
