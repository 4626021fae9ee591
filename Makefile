# The two commands of the README: `make run` and `make test`. `make bench` measures.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: deps run test bench build-release build-test clean

deps:
	@./scripts/install-deps.sh
	@[ -d tests/browser/node_modules/playwright-core ] || npm ci --prefix tests/browser --no-audit --no-fund

build-release: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS)

build-test: deps
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DLAUNCHER_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

run: build-release
	@./scripts/run.sh build/release

test: build-test
	@cd build/test && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

bench: build-release
	@./bench/run.sh build/release

clean:
	rm -rf build
