# Thin wrappers over scripts/ and cmake. Every target installs what is missing first.
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps test run bench fuzz tsan clean

deps:
	@bash scripts/install-deps.sh

build/test/CMakeCache.txt: | deps
	cmake -S . -B build/test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON -DKESTRUNE_BENCH=OFF

test: deps build/test/CMakeCache.txt
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) -LE tsan

build/release/CMakeCache.txt: | deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BENCH=ON

run: deps build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS) --target kestrune
	./build/release/app/kestrune

bench: deps build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS)
	@set -e; for b in $$(find build/release/bench -type f -name '*_bench' -perm -u+x | sort); do echo "== $$b"; $$b; done

clean:
	rm -rf build
