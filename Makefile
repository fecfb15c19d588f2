# `make install` and `make test` each do the whole set-up on a fresh Debian 12 machine.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD_DIR ?= build/release
TEST_BUILD_DIR ?= build/test
CLANG_BUILD_DIR ?= build/clang
CLANG_CC ?= clang-16
CLANG_CXX ?= clang++-16

.PHONY: all deps build install test test-clang clean format format-check

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR)
	@echo "Installed $$(command -v tavrin || echo $(PREFIX)/bin/tavrin)"

# The tests run in a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, warnings
# as errors; the benchmarks are built beside them so that they keep compiling.
test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON \
	  -DTAVRIN_WERROR=ON -DTAVRIN_BENCHMARKS=ON -DTAVRIN_TEST_LINKING=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The same suite built by clang (unoptimised, no sanitizers, warnings as errors), so that the code
# never leans on one compiler's tolerance.
test-clang: deps
	CC=$(CLANG_CC) CXX=$(CLANG_CXX) cmake -S . -B $(CLANG_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DTAVRIN_WERROR=ON -DTAVRIN_TEST_LINKING=ON
	cmake --build $(CLANG_BUILD_DIR) -j $(JOBS)
	cd $(CLANG_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build

# Every tracked C++ file as .clang-format lays it out; CI fails on a file that differs.
format: deps
	git ls-files -z -- 'src/*.[ch]pp' 'tests/*.[ch]pp' 'bench/*.[ch]pp' | xargs -0 clang-format -i

format-check: deps
	./scripts/check-format.sh
