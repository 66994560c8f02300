# The libraries the host side is built on, found once for every room (imported targets found in a
# room's own folder would not be seen by the tests and the benchmark). The module needs none.
find_package(PkgConfig REQUIRED)
# zlib, libpng (pnghost writes PNG with it), expat and libdeflate are linked from their static
# archives where the system has them: fewer shared objects for every pnghost process to load and
# relocate. A distribution's package links its shared libraries instead, so that their security
# updates reach pnghost (scripts/package.sh turns this on for the Debian package).
option(PNGFILTER_SHARED_DEPENDENCIES
       "Link zlib, libpng, expat and libdeflate as shared libraries (distribution packages)" OFF)
if(PNGFILTER_SHARED_DEPENDENCIES)
  # A tree configured the other way first keeps the archives it found in its cache.
  unset(PNG_STATIC_LIBRARY CACHE)
  unset(EXPAT_STATIC_LIBRARY CACHE)
  unset(LIBDEFLATE_STATIC_LIBRARY CACHE)
  if(ZLIB_LIBRARY_RELEASE MATCHES "\\.a$")
    unset(ZLIB_LIBRARY_RELEASE CACHE)
    unset(ZLIB_LIBRARY CACHE)
  endif()
else()
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
if(WIN32)
  # The Windows build is the module, its host libraries, the streams, pnghost.exe and the
  # module's tests (scripts/win32.sh). expat, libpng and libdeflate are built static from
  # Debian's sources for mingw (their paths given to the configure); nlohmann's JSON is headers.
  find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp)
  find_path(PNG_INCLUDE_DIR png.h)
  find_library(PNG_STATIC_LIBRARY NAMES libpng16.a libpng.a)
  if(PNG_INCLUDE_DIR AND PNG_STATIC_LIBRARY)
    set(PNG_INCLUDE_DIRS ${PNG_INCLUDE_DIR})
    add_library(png_static STATIC IMPORTED)
    set_target_properties(png_static PROPERTIES IMPORTED_LOCATION ${PNG_STATIC_LIBRARY}
                          INTERFACE_INCLUDE_DIRECTORIES "${PNG_INCLUDE_DIR}"
                          INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB")
  endif()
  find_path(LIBDEFLATE_INCLUDE_DIRS libdeflate.h)
  find_library(LIBDEFLATE_STATIC_LIBRARY NAMES libdeflatestatic.lib libdeflate.a)
  if(LIBDEFLATE_INCLUDE_DIRS AND LIBDEFLATE_STATIC_LIBRARY)
    set(LIBDEFLATE_FOUND ON)
  endif()
  return()
endif()
find_package(PNG REQUIRED)
pkg_check_modules(ISAL IMPORTED_TARGET libisal)
pkg_check_modules(LIBDEFLATE IMPORTED_TARGET libdeflate)
if(NOT PNGFILTER_SHARED_DEPENDENCIES)
  find_library(PNG_STATIC_LIBRARY NAMES libpng16.a libpng.a)
endif()
if(PNG_STATIC_LIBRARY)
  add_library(png_static STATIC IMPORTED)
  set_target_properties(png_static PROPERTIES IMPORTED_LOCATION ${PNG_STATIC_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES "${PNG_INCLUDE_DIRS}"
                        INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB")
else()
  add_library(png_static ALIAS PNG::PNG)
endif()
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# JPEG for the viewer's IIIF and Deep Zoom tiles (libjpeg-turbo): pnghost-view alone links it.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
