# cmake -DSCRIPT=<cmake/shipped_shaders.cmake> -DWORK=<empty folder> -P shipped_shaders_check.cmake
#
# Runs the list of shipped shader files on a small tree and checks it: a file the
# sources name as a literal or in a generated include line, the files it
# includes (quoted from its own folder, in <> from the asset folder, under an
# "#if" too, through "#include_multiple", with blanks before or after the "#"),
# what those include in turn, each once with the file that first included it;
# an include that leaves shaders/ and a line that is no "#include" directive
# (a comment) name nothing.
file(REMOVE_RECURSE ${WORK})
set(src ${WORK}/src)
set(shaders ${WORK}/assets/shaders)
file(WRITE ${src}/a.cpp "const char* k = \"shaders/x/a.comp\";  // \"shaders/commented.glsl\"\n"
                        "const char* g = \"#include <shaders/gen/g.glsl>\\n\";\n")
file(WRITE ${shaders}/x/a.comp "#include \"b.glsl\"\n#if SOMETHING\n#include <shaders/c/c.glsl>\n#endif\n"
                               "#include_multiple \"../d.glsl\"\n  #include \"indented.glsl\"\n"
                               "\t# include <shaders/c/spaced.glsl>\n"
                               "// #include \"commented.glsl\"\n#include \"../../outside.glsl\"\n")
file(WRITE ${shaders}/x/b.glsl "#include \"a.comp\"\n")
file(WRITE ${shaders}/c/c.glsl "#include \"e.glsl\"\r\n")
file(WRITE ${shaders}/d.glsl "void d() {}\n")
file(WRITE ${shaders}/gen/g.glsl "#include <shaders/x/b.glsl>\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK} -DSHADER_ASSETS=${WORK}/assets
                        -DOUTPUT=${WORK}/list.cpp -P ${SCRIPT} RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the script failed: ${errors}")
endif()
file(READ ${WORK}/list.cpp text)
string(REGEX MATCH "kShippedShaderFiles\\[\\] = {\n([^}]*)}" files "${text}")
string(REGEX MATCH "kIncludedBy\\[\\] = {\n([^}]*)}" included_by "${text}")
set(expected_files
    "    \"shaders/c/c.glsl\",\n    \"shaders/c/e.glsl\",\n    \"shaders/c/spaced.glsl\",\n    \"shaders/d.glsl\",\n"
    "    \"shaders/gen/g.glsl\",\n    \"shaders/x/a.comp\",\n    \"shaders/x/b.glsl\",\n    \"shaders/x/indented.glsl\",\n")
set(expected_by
    "    \"shaders/x/a.comp\",\n    \"shaders/c/c.glsl\",\n    \"shaders/x/a.comp\",\n    \"shaders/x/a.comp\",\n"
    "    \"\",\n    \"\",\n    \"shaders/x/a.comp\",\n    \"shaders/x/a.comp\",\n")
string(CONCAT expected_files ${expected_files})
string(CONCAT expected_by ${expected_by})
if(NOT files STREQUAL "kShippedShaderFiles[] = {\n${expected_files}}")
  message(FATAL_ERROR "files listed:\n${files}\nexpected:\n${expected_files}")
endif()
if(NOT included_by STREQUAL "kIncludedBy[] = {\n${expected_by}}")
  message(FATAL_ERROR "included by:\n${included_by}\nexpected:\n${expected_by}")
endif()
