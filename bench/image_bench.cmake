# The challenge picture against a plain zlib call and the other PNG
# compressors; included by bench/CMakeLists.txt.
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
if(NOT TARGET PkgConfig::libdeflate)
  pkg_check_modules(libdeflate REQUIRED IMPORTED_TARGET libdeflate)
endif()
pkg_check_modules(spng REQUIRED IMPORTED_TARGET spng)
add_bench(image_bench image_bench.cc
  DEPS captchaengine platform_deflate ZLIB::ZLIB PNG::PNG PkgConfig::libdeflate PkgConfig::spng)
