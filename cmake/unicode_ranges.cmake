# The JSON5 grammar names Unicode general categories (letters, marks, digits,
# connectors, space separators). Their ranges are generated at build time
# from Debian's unicode-data, so the reader follows the standard exactly and
# needs no library at run time (the fuzz tree, built with libc++, could not
# link one built with libstdc++).
find_file(KB_UNICODE_CATEGORIES DerivedGeneralCategory.txt
  PATHS /usr/share/unicode/extracted /usr/share/unicode-data/extracted NO_DEFAULT_PATH)
if(NOT KB_UNICODE_CATEGORIES)
  message(FATAL_ERROR "DerivedGeneralCategory.txt not found: install unicode-data (scripts/setup.sh)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# kb_json5_unicode_ranges(TARGET): TARGET compiles host/cli/json5.cpp.
function(kb_json5_unicode_ranges target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated/host/cli")
  set(out "${dir}/json5_unicode_ranges.inc")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/unicode_ranges.py" "${KB_UNICODE_CATEGORIES}" "${out}"
      kIdentifierStart=Lu,Ll,Lt,Lm,Lo,Nl kIdentifierPartOnly=Mn,Mc,Nd,Pc kSpaceSeparator=Zs
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/unicode_ranges.py" "${KB_UNICODE_CATEGORIES}"
    COMMENT "Unicode ranges for the JSON5 reader"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated")
endfunction()
