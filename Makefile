# The two commands a fresh machine needs: `make run` and `make test`.
JOBS ?= 2

.PHONY: run test build deps bench

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j$(JOBS)

run: build
	./build/mazeserver

# The suite runs twice, as shipped and under AddressSanitizer and UBSan with no recovery; then the
# parsers are fuzzed (corpus replay, then FUZZ_SECONDS a target).
test:
	@bash scripts/deps.sh --test
	@[ tests/browser/node_modules/.package-lock.json -nt tests/browser/package-lock.json ] || \
		(cd tests/browser && npm ci --no-audit --no-fund)
	bash scripts/format-check.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j$(JOBS)
	cd build && ctest --output-on-failure
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure
	bash scripts/fuzz.sh

# The load bench, as root, in about a quarter of an hour: builds Release into build-release, then measures the
# server against the kernel's own floors in private network namespaces (bench/run.py --help).
bench: deps
	/usr/bin/python3 bench/run.py --jobs $(JOBS)
