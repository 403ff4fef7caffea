# qvsyncd / qvprobe. `make run` and `make test` install what is missing first.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
BENCH_BUILD ?= build-bench
FUZZ_SECONDS ?= 10
CMAKE_GEN   = -G Ninja

.PHONY: all setup build run test unit-asan fuzz integration bench install deb clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)

run: build
	@bash scripts/demo.sh $(BUILD)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
unit-asan: setup
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) --target $$(cd $(ASAN_BUILD) && ninja -t targets all | grep -o '^test_[a-z_]*:' | tr -d ':' | sort -u)

# libFuzzer targets, each run for a bounded time.
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_SANITIZE=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) --target $$(cd $(FUZZ_BUILD) && ninja -t targets all | grep -o '^[a-z0-9_]*_fuzz:' | tr -d ':' | sort -u)

test: build unit-asan fuzz
	@bash scripts/run_tests.sh $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: setup
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD)
	@bash scripts/run_bench.sh $(BENCH_BUILD) $(BENCH_ONLY)

# Installs the daemon for production use. DESTDIR (or QUORVAN_ROOT) places it below a folder.
install: build
	@DESTDIR=$${DESTDIR:-$(QUORVAN_ROOT)} cmake --install $(BUILD) --prefix /
	@bash scripts/post_install.sh "$${DESTDIR:-$(QUORVAN_ROOT)}"

# The Debian package (qvsyncd_<version>_<arch>.deb) of what `make install` installs, in $(BUILD);
# builds only what the package holds, then lintian (when installed) must find no error.
deb: setup
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) --target qvsyncd qvprobe manpages
	@deb=$$(bash scripts/build_deb.sh $(BUILD) $(BUILD)) && echo "$$deb" && \
	  if command -v lintian >/dev/null; then lintian --fail-on error "$$deb"; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
