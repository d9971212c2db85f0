# Imported targets for every library the project links; one place, named deps::<name>.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# The insertion-ordered hash map under tool::Json's objects (header-only, Debian libtsl-ordered-map-dev).
find_package(tsl-ordered-map REQUIRED)
if(NOT TARGET deps::tsl_ordered_map)
  add_library(deps::tsl_ordered_map ALIAS tsl::ordered_map)
endif()
find_package(Threads REQUIRED)

function(tarnixer_pkg name module)
  if(NOT TARGET deps::${name})
    pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
    if(TARGET PkgConfig::${name})
      add_library(deps::${name} ALIAS PkgConfig::${name})
    endif()
  endif()
endfunction()

tarnixer_pkg(rpm rpm)
tarnixer_pkg(dnf libdnf)
if(NOT TARGET deps::dnf)
  # libdnf.pc names librepo, whose -dev package pulls the GnuTLS curl; the parser only needs
  # libdnf itself and glib's headers.
  find_library(LIBDNF_LIBRARY NAMES dnf libdnf.so.2 REQUIRED)
  pkg_check_modules(glib2 REQUIRED IMPORTED_TARGET glib-2.0)
  add_library(deps_dnf INTERFACE)
  target_link_libraries(deps_dnf INTERFACE ${LIBDNF_LIBRARY} PkgConfig::glib2)
  add_library(deps::dnf ALIAS deps_dnf)
endif()
tarnixer_pkg(magic libmagic)
tarnixer_pkg(sqlite sqlite3)
tarnixer_pkg(zlib zlib)
tarnixer_pkg(lzma liblzma)
tarnixer_pkg(zstd libzstd)
tarnixer_pkg(curl libcurl)
tarnixer_pkg(archive libarchive)
tarnixer_pkg(pugixml pugixml)
tarnixer_pkg(yamlcpp yaml-cpp)
tarnixer_pkg(crypto libcrypto)
tarnixer_pkg(abigail libabigail)
tarnixer_pkg(elf libelf)
tarnixer_pkg(dw libdw)
tarnixer_pkg(uchardet uchardet)
tarnixer_pkg(pcre2 libpcre2-8)
tarnixer_pkg(httplib cpp-httplib)
tarnixer_pkg(uuid uuid)

# The process allocator. Header dictionaries, rows and reports are JSON values of many small heap
# objects (one per text); mimalloc allocates and frees them at about half of glibc's cost and
# keeps no per-thread arena growing page by page.
find_package(mimalloc 2.0 REQUIRED)
if(NOT TARGET deps::mimalloc)
  add_library(deps::mimalloc ALIAS mimalloc)
endif()

# Mustache templates: header-only (Debian libkainjow-mustache-dev).
find_path(KAINJOW_MUSTACHE_INCLUDE_DIR kainjow/mustache.hpp)
if(KAINJOW_MUSTACHE_INCLUDE_DIR AND NOT TARGET deps::mustache)
  add_library(deps_mustache INTERFACE)
  target_include_directories(deps_mustache SYSTEM INTERFACE ${KAINJOW_MUSTACHE_INCLUDE_DIR})
  add_library(deps::mustache ALIAS deps_mustache)
endif()

find_package(BZip2 QUIET)
if(BZip2_FOUND AND NOT TARGET deps::bz2)
  add_library(deps::bz2 ALIAS BZip2::BZip2)
endif()

# libclang 16 (Debian's nearest to 17): library and its built-in headers.
find_library(LIBCLANG_LIBRARY NAMES clang-16 clang PATHS /usr/lib/llvm-16/lib NO_DEFAULT_PATH)
find_path(LIBCLANG_INCLUDE_DIR clang-c/Index.h PATHS /usr/lib/llvm-16/include NO_DEFAULT_PATH)
find_path(LIBCLANG_BUILTIN_INCLUDE_DIR stddef.h PATHS /usr/lib/llvm-16/lib/clang/16/include NO_DEFAULT_PATH)
if(LIBCLANG_LIBRARY AND LIBCLANG_INCLUDE_DIR AND NOT TARGET deps::clang)
  add_library(deps_clang INTERFACE)
  target_link_libraries(deps_clang INTERFACE ${LIBCLANG_LIBRARY})
  target_include_directories(deps_clang SYSTEM INTERFACE ${LIBCLANG_INCLUDE_DIR})
  add_library(deps::clang ALIAS deps_clang)
endif()
