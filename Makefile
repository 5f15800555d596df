# The two commands of the quick start are `make run` and `make test`; both
# install what they need first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps configure build run test tsan bench fuzz deb clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON

build: configure
	cmake --build build -j $(JOBS)

# The demo runs the service alone of what the build makes (the page, nginx
# and the mail server need nothing built). The script ends with status 0 on
# Ctrl-C, so an interrupted demo ends without an error line of make's.
run: configure
	cmake --build build -j $(JOBS) --target server
	scripts/run-demo

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer, with
# assertions on; -O1 and line tables keep the build quick and the reports
# readable. Both stages always run; the output ends with one summary of the two
# (scripts/test-summary), and the status is non-zero when either failed.
SANITIZER_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

test: deps
	cmake -S . -B build-asan $(CMAKE_GEN) $(SANITIZER_FLAGS) \
	  -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --build build-asan -j $(JOBS)
	@{ ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 300; \
	  echo $$? >build-asan/stage-asan.status; } 2>&1 | tee build-asan/stage-asan.log
	@{ $(MAKE) --no-print-directory tsan; \
	  echo $$? >build-asan/stage-tsan.status; } 2>&1 | tee build-asan/stage-tsan.log
	@scripts/test-summary "AddressSanitizer + UBSan (build-asan)=build-asan/stage-asan" \
	  "ThreadSanitizer, concurrency (build-tsan)=build-asan/stage-tsan"

# The tests labelled "concurrency" under ThreadSanitizer; only the programs
# that hold them are built (the target concurrency_tests, made from the label
# in cmake/add_unit_test.cmake).
tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) $(SANITIZER_FLAGS) \
	  -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

bench: build
	bench/run

# Every fuzz harness under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, FUZZ_SECONDS each; the libraries are
# instrumented for coverage too.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz $(CMAKE_GEN) $(SANITIZER_FLAGS) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
	  -DSANITIZE=address,undefined -DFUZZ=ON -DWERROR=OFF -DBUILD_BENCHMARKS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_harnesses
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# The Debian package, from the Release build: build/contactd_<version>_amd64.deb.
deb: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-tsan build-fuzz
