add_bench(audio_bench audio_bench.cc DEPS captchaengine)
