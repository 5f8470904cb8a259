# Writes a C++ source holding every PEM certificate of a directory (sorted by
# file name), one raw string each, as the program's built-in trust anchors.
# Run as: cmake -DCA_DIR=... -DOUT=... -P EmbedCaBundle.cmake
file(GLOB certs "${CA_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates (*.crt) in ${CA_DIR}: install ca-certificates")
endif()
set(body "")
foreach(cert ${certs})
  file(READ "${cert}" pem)
  get_filename_component(name "${cert}" NAME)
  string(APPEND body "    // ${name}\n    R\"kbpem(${pem})kbpem\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${CA_DIR}; do not edit.\n"
"#include \"icecast/builtin_roots.hpp\"\n\n"
"namespace kestrun_broadcaster_core::icecast::tls {\n\n"
"namespace {\n"
"constexpr std::string_view kRoots[] = {\n${body}};\n"
"}  // namespace\n\n"
"std::span<const std::string_view> builtin_roots() { return kRoots; }\n\n"
"}  // namespace kestrun_broadcaster_core::icecast::tls\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
