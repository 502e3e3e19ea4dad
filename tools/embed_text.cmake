# Writes a C++ source that defines one std::string_view holding a text file.
# cmake -DIN=file -DOUT=source.cpp -DNAMESPACE=ns -DNAME=NAME -P embed_text.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")EMBEDDED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
get_filename_component(source_name "${IN}" NAME)
file(WRITE "${OUT}"
  "// Generated from ${source_name} at build time; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME} = R\"EMBEDDED(${text})EMBEDDED\";\n"
  "}\n")
