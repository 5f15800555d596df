add_bench(store_bench store_bench.cc DEPS captchaengine)
