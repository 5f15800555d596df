# The challenge picture against a plain zlib call and the other PNG
# compressors; included by bench/micro/CMakeLists.txt.
add_bench(image_bench image_bench.cc
  DEPS captchaengine platform_deflate ZLIB::ZLIB PNG::PNG PkgConfig::libdeflate PkgConfig::spng)
