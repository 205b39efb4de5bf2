# Entry points for people and CI. Each configuration has its own build directory and
# is built once.
#   make demo    install what is missing, build, run the gateway with demo peers
#   make test    install what is missing, build, run every suite: plain, then under
#                AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency
#                suites under ThreadSanitizer, then the fuzz targets for a fixed count
#   make unit    the plain suite only (the quick loop while developing)
#   make bench   build the benchmarks (see README.md for how to run them)

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all setup build demo test unit asan tsan fuzz bench clean

all: build

setup:
	@scripts/setup

build: setup
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)
	ninja -C build -j $(JOBS)

unit: build
	cd build && $(CTEST) -L unit

asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DBUILD_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-asan -j $(JOBS) tests
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST) -L unit

tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DBUILD_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-tsan -j $(JOBS) tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/cmake/tsan.supp" $(CTEST) -L tsan

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address -DFUZZ=ON -DBUILD_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-fuzz -j $(JOBS) tests
	cd build-fuzz && $(CTEST) -L fuzz

test: unit asan tsan fuzz

demo: build
	scripts/demo

bench: build

clean:
	rm -rf build build-asan build-tsan build-fuzz
