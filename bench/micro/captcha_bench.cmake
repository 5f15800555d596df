# The challenge endpoint's handler without HTTP; included by
# bench/micro/CMakeLists.txt.
add_bench(captcha_bench captcha_bench.cc DEPS captcha conf captchaengine platform_os platform_http OpenSSL::Crypto)
