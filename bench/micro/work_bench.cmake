add_bench(work_bench work_bench.cc DEPS guard)
