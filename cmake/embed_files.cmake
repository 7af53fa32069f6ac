# Writes a C++ source holding every file below ROOT_DIR as a byte array, listed in the
# table returned by talvane::web::embeddedAssets(). Paths are stored relative to BASE_DIR
# ("dist/index.html"). Invoked with cmake -P at build time.
#   -DROOT_DIR=... -DBASE_DIR=... -DOUTPUT=...
file(GLOB_RECURSE files RELATIVE "${BASE_DIR}" "${ROOT_DIR}/*")
list(SORT files)
set(body "// Generated at build time from the embedded file tree. Do not edit.\n#include \"web/asset_tree.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${BASE_DIR}/${rel}" hex HEX)
  file(SIZE "${BASE_DIR}/${rel}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "alignas(16) const unsigned char f${index}[] = {${bytes}0};\n")
  string(APPEND table "  {\"${rel}\", std::string_view(reinterpret_cast<const char*>(f${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const talvane::web::EmbeddedFile kFiles[] = {\n${table}  {\"\", std::string_view()}};\n}  // namespace\n\n")
string(APPEND body "namespace talvane::web {\nconst AssetTree& embeddedAssets() {\n  static const AssetTree tree(std::span<const EmbeddedFile>(kFiles, ${index}));\n  return tree;\n}\n}  // namespace talvane::web\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
