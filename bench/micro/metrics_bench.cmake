# The cost of counting; included by bench/micro/CMakeLists.txt.
add_bench(metrics_bench metrics_bench.cc DEPS ops platform_metrics platform_http)
