add_bench(pgp_bench pgp_bench.cc DEPS platform_pgp platform_os contact)
