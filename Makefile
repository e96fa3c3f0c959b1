# Thin wrappers over scripts/ and cmake. Every target installs what is missing first.
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps deps-run test run bench fuzz tsan clean

# Everything the tests, benchmarks and fuzzing need too; deps-run only what building
# and running the program needs.
deps:
	@bash scripts/install-deps.sh

deps-run:
	@bash scripts/install-deps.sh run

build/test/CMakeCache.txt: | deps
	cmake -S . -B build/test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON -DKESTRUNE_BENCH=OFF \
	  -DKESTRUNE_DYNAMIC_ISLAND_BUILD_MODE=enabled

# The ThreadSanitizer programs are built while the sanitizer tree's tests run (see the script).
test: deps build/test/CMakeCache.txt build/tsan/CMakeCache.txt
	cmake --build build/test -j $(JOBS)
	bash scripts/run-tests.sh $(JOBS)

# The stress tests (ctest label "tsan") again under ThreadSanitizer, which cannot share a build with ASan;
# the target tsan_tests builds every test program that holds such tests. The page is the same bytes in
# both trees: the sanitizer tree builds it (or finds it up to date) and this tree embeds that build.
build/tsan/CMakeCache.txt: | deps
	cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF \
	  -DKESTRUNE_DYNAMIC_ISLAND_BUILD_MODE=enabled -DKESTRUNE_FRONTEND_DIST=$(CURDIR)/build/test/src/frontend/dist

tsan: deps build/test/CMakeCache.txt build/tsan/CMakeCache.txt
	cmake --build build/test -j $(JOBS) --target frontend_page
	cmake --build build/tsan -j $(JOBS) --target tsan_tests
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L tsan

# The release build; the benchmarks join it once `make bench` asks for them.
build/release/CMakeCache.txt: | deps-run
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BENCH=OFF

run: deps-run build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS) --target kestrune
	./build/release/app/kestrune

bench: deps build/release/CMakeCache.txt
	cmake -S . -B build/release -DKESTRUNE_BENCH=ON
	cmake --build build/release -j $(JOBS)
	@set -e; for b in $$(find build/release/bench -type f -name '*_bench' -perm -u+x | sort); do echo "== $$b"; $$b; done
	@echo "== bench/frontend/page_bench.mjs"; node bench/frontend/page_bench.mjs --dist build/release/src/frontend/dist

# The shell parser's fuzz target under libFuzzer, for FUZZ_SECONDS over its corpus;
# inputs it finds go to build/fuzz/corpus. Built with g++ and clang's libFuzzer
# runtime, since clang 14 cannot compile libstdc++ 12's <expected>.
FUZZ_SECONDS ?= 60
build/fuzz/CMakeCache.txt: | deps
	cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF

fuzz: deps build/fuzz/CMakeCache.txt
	cmake --build build/fuzz -j $(JOBS) --target shell_fuzz
	mkdir -p build/fuzz/corpus
	./build/fuzz/src/permission/fuzz/shell_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 -artifact_prefix=build/fuzz/ build/fuzz/corpus src/permission/fuzz/corpus

clean:
	rm -rf build
