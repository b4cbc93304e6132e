# Writes OUT, a C++ file that holds every file of DIR as bytes, for the
# service to serve from memory: cmake -DDIR=web -DOUT=web_assets.cpp -P embed.cmake
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
foreach(name ${files})
  if(IS_DIRECTORY ${DIR}/${name})
    continue()
  endif()
  file(READ ${DIR}/${name} hex HEX)
  file(SIZE ${DIR}/${name} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char a${n}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(a${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from tools/devservice/web by embed.cmake; do not edit.
#include \"tools/devservice/assets.h\"

namespace ovrin::devservice {

namespace {
${arrays}}  // namespace

const std::vector<Asset>& Assets() {
  static const std::vector<Asset> all = {
${entries}  };
  return all;
}

}  // namespace ovrin::devservice
")
# Only a changed file is written again, so that nothing rebuilds for nothing.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
