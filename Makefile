# The front door: deps, build, test, run, sandbox, bench, install.
BUILD   ?= build
JOBS    ?= $(shell nproc)
ZARO    := $(BUILD)/zaro
SANDBOX := tests/sandbox/run

# Let ccache share results between checkouts in different folders (CI clones anew).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps build plain test sanitize fuzz run sandbox bench install clean

all: build

deps:
	@scripts/deps.sh

# Debug info of the normal tree: full for a debugger; CI builds with -g1 (line
# tables, so backtraces still name file and line), which compiles about a quarter faster.
DEBUG_INFO ?= -g
# UNIT_TESTS=OFF leaves the unit test programs out of this tree (CI runs them in
# the checking tree, under the sanitizers). Both are read when the tree is first made.
UNIT_TESTS ?= ON
$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG_INFO) -DNDEBUG" -DZARO_UNIT_TESTS=$(UNIT_TESTS) >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The plain link, as a toolchain without GNU ld 2.38, valgrind or a native
# build makes it (cmake/LinkForm.cmake): the program alone, linked by LINKER
# (gold, lld or bfd) without the start-up order, then run once. Compiled as
# the normal tree is, so ccache serves every object the normal tree made.
PLAIN  := $(BUILD)-plain
LINKER ?= gold
plain: deps
	@out=$$(cmake -S . -B $(PLAIN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG_INFO) -DNDEBUG" -DZARO_UNIT_TESTS=OFF \
		-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=$(LINKER) -DZARO_STARTUP_ORDER=OFF) && \
		echo "$$out" | grep 'zaro link'
	@cmake --build $(PLAIN) -j $(JOBS) --target zaro
	@$(PLAIN)/zaro --version

# The checking tree: clang with AddressSanitizer (leaks included) and UBSan,
# holding both the unit tests and the libFuzzer targets, so the sources are
# compiled once for both checks. Its reports need line tables only (file and
# line of each frame), which compile faster than full debug info.
CHECK := $(BUILD)-check
$(CHECK)/build.ninja: | deps
	@cmake -S . -B $(CHECK) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
		-DZARO_SANITIZE=ON -DZARO_FUZZ=ON -DZARO_WERROR=OFF >/dev/null

# The unit tests built with AddressSanitizer (leaks included) and UBSan.
sanitize: deps $(CHECK)/build.ninja
	@cmake --build $(CHECK) -j $(JOBS)
	@cd $(CHECK) && ctest --output-on-failure -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS from its seed corpus (tests/fuzz).
# FUZZ_SEED with FUZZ_RUNS makes a fixed walk of that many runs (CI); unset,
# each run searches afresh.
FUZZ_SECONDS ?= 60
FUZZ_SEED ?=
FUZZ_RUNS ?=
fuzz: deps $(CHECK)/build.ninja
	@cmake --build $(CHECK) -j $(JOBS)
	@FUZZ_SEED=$(FUZZ_SEED) FUZZ_RUNS=$(FUZZ_RUNS) tests/fuzz/run $(CHECK) $(FUZZ_SECONDS)

# Runs the program inside the sandbox, so nothing on the host changes.
run: build
	@$(SANDBOX) --systemd --zaro $(ZARO) -- zaro $(ARGS)

sandbox: build
	@$(SANDBOX) --systemd --zaro $(ZARO) -- bash -i

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARO_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@bench/run $(BUILD)-bench

install: build
	install -D -m 0755 $(ZARO) $(DESTDIR)/usr/local/bin/zaro

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-check $(BUILD)-plain
