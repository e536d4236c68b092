# Turns the viewer's page files into a C++ table (view_assets.h), at build
# time, so the tool serves them from memory.
#   cmake -DOUT=file.cpp -DDIR=view_page -DFILES=index.html,view.js,view.css -P embed_assets.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(entries "")
set(arrays "")
set(index 0)
foreach(name ${FILES})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes keep the generated file readable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  string(APPEND arrays "const unsigned char kAsset${index}[] = {\n${bytes}\n};\n")
  string(APPEND entries "    {\"${path}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from tools/quorvan/view_page by embed_assets.cmake; do not edit.
#include \"tools/quorvan/view/view_assets.h\"

namespace quorvan::view {

namespace {
${arrays}
const Asset kAssets[] = {
${entries}};

} // namespace

const Asset *FindAsset(std::string_view path)
{
    if (path == \"/index.html\")
        path = \"/\";
    for (const Asset &a : kAssets)
        if (path == a.path)
            return &a;
    return nullptr;
}

} // namespace quorvan::view
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
